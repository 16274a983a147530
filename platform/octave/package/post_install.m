% Run by pkg install. Octave reads a .mex file's help from the .m file of the same name in its
% folder, so each help file moves from the package's folder to the folder of the .mex files.
function post_install (desc)
  mex = dir (fullfile (desc.archprefix, '*', 'sinusfit.mex'));
  if (numel (mex) != 1)
    error ('sinusfit: post_install: no single sinusfit.mex under %s', desc.archprefix);
  end
  for name = {'sinusfit', 'sinusfit_angle', 'sinusfit_threads'}
    [ok, message] = movefile (fullfile (desc.dir, [name{1} '.m']), mex.folder);
    if (! ok)
      error ('sinusfit: post_install: %s.m: %s', name{1}, message);
    end
  end
end
