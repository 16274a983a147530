% One module for the whole Octave process: both .mex files share it, its initialisers run
% once, the last .mex file to be cleared runs its terminators, and the next call loads it
% again. mexhost_live (a test-only .mex) reports what the bridge holds.
bridge_setup ();

s = mexhost_live ();
before = s.liveArrays;   % nothing of the module yet
[folder, file, ext] = fileparts (s.modulePath);
check (strcmp ([file ext], 'sinusfit.so') && strcmp (folder, canonicalize_file_name (getenv ('SINUSFIT_OCTAVE_LIB_DIR'))), ...
       'the module is looked for at %s', s.modulePath);
expect_bridge_state ('before any call', 0, 0, before);

sinusfit ([1 0 -1 0], [0 1 2 3], pi / 2);
expect_bridge_state ('after sinusfit', 1, 1);
loaded = mexhost_live ().liveArrays;   % the module's constants
check (loaded > before, 'loading the module made no constants');
angle (1);
expect_bridge_state ('after angle too', 2, 1, loaded);   % the same module: no second load

% In Octave, "clear mex" clears a name "mex", not the .mex files: nothing changes.
clear mex
check_bridge_works ('after clear mex');
expect_bridge_state ('after clear mex', 2, 1, loaded);

clear sinusfit
expect_bridge_state ('after clear sinusfit', 1, 1, loaded);
check (angle (-1) == pi, 'angle stopped working when sinusfit was cleared');
expect_bridge_state ('angle alone', 1, 1, loaded);
clear angle
expect_bridge_state ('after clear angle', 0, 1, before);   % terminators ran: constants gone

check_bridge_works ('after both were cleared');
expect_bridge_state ('loaded again', 2, 2, loaded);

% clear functions and clear all also clear mexhost_live, and with it the bridge library
% itself, so its counts start again.
clear functions
check_bridge_works ('after clear functions');
expect_bridge_state ('after clear functions', 2, 1, loaded);
clear all
bridge_setup ();
check_bridge_works ('after clear all');
expect_bridge_state ('after clear all', 2, 1);

% Errors on the first call do not leave a holder behind without its exit hook.
clear all
bridge_setup ();
try
  sinusfit ({});
catch
end
expect_bridge_state ('after a refused first call', 1, 1);
clear sinusfit
expect_bridge_state ('after clearing it', 0, 1);
