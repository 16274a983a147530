% bridge_setup()  Puts the bridge's .mex folder and the test .mex folder on the path.
% Their locations come from the environment CTest gives the test.
function bridge_setup ()
  dirs = {getenv('SINUSFIT_OCTAVE_DIR'), getenv('SINUSFIT_OCTAVE_TEST_DIR')};
  if any (cellfun (@isempty, dirs))
    error ('bridge_setup: SINUSFIT_OCTAVE_DIR and SINUSFIT_OCTAVE_TEST_DIR must be set');
  end
  % angle.mex shadows Octave's built-in angle on purpose: that is what the folder is for.
  state = warning ('query', 'Octave:shadowed-function');
  warning ('off', 'Octave:shadowed-function');
  addpath (dirs{:});
  warning (state.state, 'Octave:shadowed-function');
end
