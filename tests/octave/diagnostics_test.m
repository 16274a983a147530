% The module's errors and warnings reach Octave as Octave's own, with the module's exact text
% and identifiers "<function>:<category>"; arguments the module cannot take are refused.
1;
bridge_setup ();
w = pi / 4;
t = [1 2 3 4];
s = 0:3;
outputs = @(f, n) sprintf (['Run-time Error: File: %s Line: 1 Column: 1 The function "%s" ' ...
                            'was called with more than the declared number of outputs (%d).'], f, f, n);
inputs = @(f, n) sprintf (['Run-time Error: File: %s Line: 1 Column: 1 The function "%s" ' ...
                           'was called with more than the declared number of inputs (%d).'], f, f, n);

many = num2cell (1:2000);  % past the host's own limit of 1024 inputs
% code, identifier, exact text
errors = {
  'sinusfit (t, [0 0.5 1 1.5], w);', 'sinusfit:error', 'This demo function does not work with sampled signals!'
  '[a, b, c] = sinusfit (t, s, w);', 'sinusfit:error', outputs('sinusfit', 2)
  'sinusfit (t, s, w, 1);', 'sinusfit:error', inputs('sinusfit', 3)
  'sinusfit (many{:});', 'sinusfit:error', inputs('sinusfit', 3)
  'angle (many{:});', 'angle:error', inputs('angle', 1)
  'angle (many{1:1025});', 'angle:error', inputs('angle', 1)
  '[a, b] = angle (1);', 'angle:error', outputs('angle', 1)
  'angle (1, 2);', 'angle:error', inputs('angle', 1)
  'sinusfit (t);', 'sinusfit:undefinedArgument', 'Undefined input argument "support": the caller did not supply it.'
  'sinusfit ();', 'sinusfit:undefinedArgument', 'Undefined input argument "support": the caller did not supply it.'
};
for k = 1:rows (errors)
  check_error (errors{k, :});
end

% The error is an ordinary Octave error: the caught error, lasterror() and rethrow carry it.
try
  sinusfit (t, [0 0.5 1 1.5], w);
catch err
end
check (strcmp (err.identifier, 'sinusfit:error') ...
       && strcmp (err.message, 'This demo function does not work with sampled signals!'), ...
       'the caught error reads "%s" (%s)', err.message, err.identifier);
last = lasterror ();
check (strcmp (last.message, 'This demo function does not work with sampled signals!') ...
       && strcmp (last.identifier, 'sinusfit:error'), 'lasterror() reads "%s" (%s)', last.message, last.identifier);
try
  rethrow (err);
catch again
  check (strcmp (again.identifier, 'sinusfit:error'), 'rethrow changed the identifier');
end

% The runtime's own categories come through the same way.
lasterr ('', '');
try
  angle ([1 2]) * [1 2];   % Octave's error, not the module's: the bridge leaves it alone
catch err
  check (strcmp (err.identifier, 'Octave:nonconformant-args'), 'Octave''s own error changed: %s', err.identifier);
end
try
  warning ('off', 'sinusfit:warning');
  sinusfit ([1 2 3], 0:3, w);
  warning ('on', 'sinusfit:warning');
  error ('a size mismatch raised no error');
catch err
  warning ('on', 'sinusfit:warning');
  check (strcmp (err.identifier, 'sinusfit:sizeMismatch'), 'size mismatch: %s', err.identifier);
  check (! isempty (strfind (err.message, '(3x1 and 4x1)')), ...
         'size mismatch text: %s', err.message);
end

% Warnings: exact text and identifier, silenced by warning('off', id), turned into errors by
% warning('error', id); a warning raised before an error still comes out, and first.
periods = '"target" does not contain an integral number of periods.';
t10 = 3 * cos (w * (0:9) + 0.5);
lastwarn ('', '');
[A, phi] = sinusfit (t10, 0:9, w);
[message, id] = lastwarn ();
check (strcmp (message, periods) && strcmp (id, 'sinusfit:warning'), 'lastwarn "%s" (%s)', message, id);
displayed = evalc ('[A, phi] = sinusfit (t10, 0:9, w);');   % evalc catches the warning display too
check (! isempty (strfind (displayed, ['warning: ' periods])), 'the warning displays as "%s"', displayed);

warning ('off', 'sinusfit:warning');
lastwarn ('', '');
[A_quiet, phi_quiet] = sinusfit (t10, 0:9, w);
[message, id] = lastwarn ();
check (isempty (message) && isempty (id), 'warning(''off'', id) did not silence it: "%s"', message);
check (A_quiet == A && phi_quiet == phi, 'the answer changed with the warning off');
warning ('on', 'sinusfit:warning');

warning ('error', 'sinusfit:warning');
check_error ('[A, phi] = sinusfit (t10, 0:9, w);', 'sinusfit:warning', periods);
warning ('on', 'sinusfit:warning');

warning ('off', 'all');
lastwarn ('', '');
sinusfit (t10, 0:9, w);
check (isempty (lastwarn ()), 'warning off all did not silence the module');
warning ('on', 'all');

lastwarn ('', '');
check_error ('sinusfit ([1 1 1], 0:3, w);', 'sinusfit:sizeMismatch', ...
             'element-wise product: nonconformant arguments (3x1 and 4x1)');
[message, id] = lastwarn ();
check (strcmp (message, periods) && strcmp (id, 'sinusfit:warning'), ...
       'the warning before the error is lost: "%s"', message);

% Arguments the module cannot take: the function and the position are named.
takes = '; it takes full double, single, integer, logical and char arrays of at most 2 dimensions';
refusals = {
  'sinusfit ({1}, s, w);', 'sinusfit: argument 1 is a cell array'
  'sinusfit (t, struct (''a'', 1), w);', 'sinusfit: argument 2 is a struct'
  'sinusfit (t, s, sparse (w));', 'sinusfit: argument 3 is a sparse matrix'
  'sinusfit (t, s, @sin);', 'sinusfit: argument 3 is a function handle'
  'angle (ones (2, 2, 2));', 'angle: argument 1 is a 3-D array (2x2x2)'
  'angle (zeros (1, 0, 3));', 'angle: argument 1 is a 3-D array (1x0x3)'
  'angle (containers.Map ());', 'angle: argument 1 is an object of class "containers.Map"'
  'angle (sparse ([1 0 2]));', 'angle: argument 1 is a sparse matrix'
  'angle (1, {});', 'angle: argument 2 is a cell array'
};
for k = 1:rows (refusals)
  [code, text] = refusals{k, :};
  function_name = strtok (code, ' ');
  check_error (code, [function_name ':unsupportedArgument'], [text takes]);
end
check_error ('angle (char ([195 169 97; 98 99 100]));', 'angle:unsupportedArgument', ...
             'angle: argument 1 is a char matrix whose rows decode from UTF-8 to different numbers of characters');
