% What a call through the Octave bridge costs. Measured, not asserted:
%   cmake --build build --target octave_bench
% (or run this file with SINUSFIT_OCTAVE_DIR and SINUSFIT_OCTAVE_BENCH_DIR set).
1;
warning ('off', 'Octave:shadowed-function');
addpath (getenv ('SINUSFIT_OCTAVE_DIR'), getenv ('SINUSFIT_OCTAVE_BENCH_DIR'));

% Best of `rounds` timings of `reps` runs of f, per run, in seconds.
function t = best_time (f, reps, rounds)
  t = Inf;
  for r = 1:rounds
    start = tic ();
    for k = 1:reps
      f ();
    end
    t = min (t, toc (start) / reps);
  end
end

function run_small (n, t, s, w, f)
  for k = 1:n
    [A, phi] = f (t, s, w);
  end
end

printf ('Octave %s, %s\n', OCTAVE_VERSION, computer ());

% A small call: 8 samples, both outputs.
w = pi / 4;
s = [0 1 2 3 4 5 6 7];           % a matrix, not a range (a range is converted on each call)
t = 3 * cos (w * s + 0.5);
reps = 20000;
[A, phi] = sinusfit (t, s, w);    % load the module first
loop = @(f) best_time (@() run_small (reps, t, s, w, f), 1, 5) / reps;
noop_call = loop (@octave_noop);
sinusfit_call = loop (@sinusfit);
vector_call = best_time (@() 2 * abs (sum (t .* exp (-1i * w * s))) / numel (t), reps, 5);
angle_call = best_time (@() angle (t), reps, 5);
printf ('small call (8 samples):\n');
printf ('  trivial MEX call          %8.2f us\n', noop_call * 1e6);
printf ('  sinusfit through bridge   %8.2f us   %.2fx the trivial call, %.2f us more\n', ...
        sinusfit_call * 1e6, sinusfit_call / noop_call, (sinusfit_call - noop_call) * 1e6);
printf ('  angle through bridge      %8.2f us\n', angle_call * 1e6);
printf ('  vectorised Octave A       %8.2f us\n', vector_call * 1e6);

% A large call: N = 1e6 samples over whole periods.
n = 1e6;
s = zeros (1, n);
s(:) = 0:n - 1;
t = 3 * cos (w * s + 0.5);
big_sinusfit = best_time (@() sinusfit (t, s, w), 1, 7);
big_vector = best_time (@() 2 * abs (sum (t .* exp (-1i * w * s))) / numel (t), 1, 7);
printf ('large call (N = 1e6):\n');
printf ('  sinusfit through bridge   %8.2f ms\n', big_sinusfit * 1e3);
printf ('  vectorised Octave A       %8.2f ms\n', big_vector * 1e3);
printf ('  ratio sinusfit/vectorised %8.2f\n', big_sinusfit / big_vector);
