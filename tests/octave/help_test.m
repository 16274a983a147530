% help sinusfit, angle, sinusfit_angle, sinusfit_fit and sinusfit_threads: each prints its usage, its example runs
% and gives the values its comment states, and every identifier a call can raise is listed.
1;
function check_example (name, text)
  lines = strsplit (text, "\n", "CollapseDelimiters", false);
  at = find (! cellfun (@isempty, regexp (lines, '^\s*Example:\s*$')), 1);
  check (! isempty (at), 'help %s has no example', name);
  checked = 0;
  for k = at+1:numel (lines)
    line = strtrim (lines{k});
    if isempty (line), break; end
    parts = regexp (line, '^(.*?)\s*%\s*(.*)$', 'tokens', 'once');
    if isempty (parts), parts = {line, ''}; end
    evalin ('base', [parts{1} ';']);
    for claim = regexp (parts{2}, '(\w+) = (\[[^\]]*\]|[^,]+)', 'tokens')
      got = evalin ('base', claim{1}{1});
      want = eval (claim{1}{2});
      check (isequal (size (got), size (want)) && all (abs (got(:) - want(:)) < 1e-12), ...
             'help %s: the example gives %s = %s, its comment says %s', name, claim{1}{1}, ...
             mat2str (got, 17), claim{1}{2});
      checked += 1;
    end
  end
  check (checked > 0, 'help %s: the example states no values', name);
end

bridge_setup ();
warning ('off', 'sinusfit:warning');
for name = {'sinusfit', 'angle', 'sinusfit_angle', 'sinusfit_fit', 'sinusfit_threads'}
  text = get_help_text (name{1});
  check (! isempty (strfind (text, [' = ' name{1} ' ('])), 'help %s shows no usage:\n%s', name{1}, text);
  check_example (name{1}, text);
end

% The identifiers the functions raise, each listed in the help of the function raising it.
t = [1 2 3 4];
raising = {
  'sinusfit (t, [0 0.5 1 1.5], pi/2)'
  'sinusfit (t, 0:3, pi/2, 1)'
  'sinusfit (t)'
  'sinusfit (1:4, 0:2, 1)'
  'sinusfit ({1}, 0, 1)'
  'angle (1, 2)'
  'angle ()'
  'angle (ones (2, 2, 2))'
  'sinusfit_angle ()'
  'sinusfit_angle (1, 2)'
  'sinusfit_fit (ones (2, 2, 2), 1, 1)'
  'sinusfit_fit (1:4, 1)'
  'sinusfit_threads (0)'
  'sinusfit_threads (1, 2)'
};
for k = 1:numel (raising)
  try
    eval ([raising{k} ';']);
    check (false, '%s raised no error', raising{k});
  catch err
  end
  name = strtok (raising{k});
  check (! isempty (strfind (get_help_text (name), err.identifier)), ...
         'help %s does not list %s (raised by %s)', name, err.identifier, raising{k});
end
warning ('error', 'sinusfit:warning');  % the warning, raised as an error of its identifier
try
  sinusfit ([1 2], [0 1], pi);
  check (false, 'samples that do not sum to zero raised no warning');
catch err
end
warning ('off', 'sinusfit:warning');
check (strcmp (err.identifier, 'sinusfit:warning') && ! isempty (strfind (get_help_text ('sinusfit'), err.identifier)), ...
       'help sinusfit does not list the warning %s', err.identifier);

% What the help says about the phase and about NaN holds.
w = pi / 4;
t = 3 * cos (w * (0:7) + 0.5);
[~, phi0] = sinusfit (t, 0:7, w);
[~, phi1] = sinusfit (t, 1:8, w);
check (abs (phi0 - 0.5) < 1e-12 && abs (phi1 - (0.5 - w)) < 1e-12, ...
       'positions 0:7 give phase %.17g, 1:8 give %.17g', phi0, phi1);
check (isnan (angle (NaN)) && builtin ('angle', NaN) == 0, 'angle (NaN) is %g, Octave''s %g', ...
       angle (NaN), builtin ('angle', NaN));
printf ('help_test: the help of every function is right\n');
