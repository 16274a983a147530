% sinusfit_fit (x, rate, freq): channels x frequencies against Octave's own formula
% C = sum (x .* exp (-1i*w*k)) over k = 0..N-1, w = 2*pi*f/rate; A = 2*abs (C)/N,
% phi = atan2 (imag (C), real (C)); vectors of either orientation as one channel; the
% whole-periods warning once per call; what it refuses.
bridge_setup ();

function [A, phi] = by_formula (x, rate, freq)
  k = (0:rows (x)-1)';
  A = zeros (columns (x), numel (freq));
  phi = A;
  for c = 1:columns (x)
    for f = 1:numel (freq)
      C = sum (x(:, c) .* exp (-1i * 2 * pi * freq(f) / rate * k));
      A(c, f) = 2 * abs (C) / rows (x);
      phi(c, f) = atan2 (imag (C), real (C));
    end
  end
end

rand ('seed', 7);
x = rand (37, 3) - 0.5;
freq = [1 17.5 60 124];
warning ('off', 'sinusfit:warning');
[A, phi] = sinusfit_fit (x, 250, freq);
[wantA, wantPhi] = by_formula (x, 250, freq);
check (isequal (size (A), [3 4]) && isequal (size (phi), [3 4]), 'size %s, not 3x4', mat2str (size (A)));
check (max (abs (A(:) - wantA(:))) < 1e-12 && max (abs (phi(:) - wantPhi(:))) < 1e-12, ...
       'A or phi differ from the formula by %g, %g', max (abs (A(:) - wantA(:))), max (abs (phi(:) - wantPhi(:))));

% A vector is one channel, row or column; a scalar frequency gives one column; freq's shape
% does not matter.
for v = {x(:, 2), x(:, 2)'}
  [a, p] = sinusfit_fit (v{1}, 250, freq');
  check (isequal (size (a), [1 4]) && max (abs (a - wantA(2, :))) < 1e-12 && max (abs (p - wantPhi(2, :))) < 1e-12, ...
         'a %dx%d vector is not one channel', rows (v{1}), columns (v{1}));
end
[a, p] = sinusfit_fit (x, 250, 60);
check (isequal (size (a), [3 1]) && max (abs (a - wantA(:, 3))) < 1e-12, 'a scalar frequency gives %s', mat2str (size (a)));
[a, p] = sinusfit_fit (single (x), int32 (250), 60);
check (isa (a, 'double') && max (abs (a - wantA(:, 3))) < 1e-6, 'single input');

% The warning: once for the whole call, with its identifier; the user's setting comes back.
warning ('on', 'sinusfit:warning');
lastwarn ('');
given = evalc ('sinusfit_fit (x, 250, freq);');
check (numel (strfind (given, 'integral number of periods')) == 1, 'the warning came %d times:\n%s', ...
       numel (strfind (given, 'integral number of periods')), given);
[~, id] = lastwarn ();
check (strcmp (id, 'sinusfit:warning'), 'lastwarn is %s', id);
state = warning ('query', 'sinusfit:warning');
check (strcmp (state.state, 'on'), 'the warning was left %s', state.state);
warning ('error', 'sinusfit:warning');
check_error ('sinusfit_fit (x, 250, freq);', 'sinusfit:warning', '"target" does not contain an integral number of periods.');
warning ('off', 'sinusfit:warning');
lastwarn ('before', 'some:id');
k = (0:7)';
[a, p] = sinusfit_fit (3 * cos (2*pi*125*k/1000 + 0.5), 1000, 125);
[message, id] = lastwarn ();
check (abs (a - 3) < 1e-12 && abs (p - 0.5) < 1e-12 && strcmp (id, 'some:id'), 'whole periods: %g %g, lastwarn %s', a, p, id);

% What it refuses.
bad = {'ones (2, 2, 2)', 'zeros (0, 3)', '[1i 2]', '{1, 2}', '''text'''};
for k = 1:numel (bad)
  check_error (['sinusfit_fit (' bad{k} ', 10, 1);'], 'sinusfit_fit:invalidArgument', ...
               'sinusfit_fit: X must be a non-empty real vector or matrix (one channel per column)');
end
for r = {'0', '-1', 'Inf', 'NaN', '[1 2]', '''a'''}
  check_error (['sinusfit_fit (1:4, ' r{1} ', 1);'], 'sinusfit_fit:invalidArgument', ...
               'sinusfit_fit: RATE must be a positive number of Hz');
end
check_error ('sinusfit_fit (1:4, 10, ones (2, 2));', 'sinusfit_fit:invalidArgument', ...
             'sinusfit_fit: FREQ must be a real scalar or vector of Hz');
check_error ('sinusfit_fit (1:4, 10);', 'sinusfit_fit:usage', ...
             'sinusfit_fit: usage: [A, PHI] = sinusfit_fit (X, RATE, FREQ)');
printf ('fit_test: sinusfit_fit agrees with the formula\n');
