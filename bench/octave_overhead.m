% What a call through the Octave bridge costs. Measured, not asserted:
%   cmake --build build --target octave_bench
% (or run this file with SINUSFIT_OCTAVE_DIR and SINUSFIT_OCTAVE_BENCH_DIR set; with
% SINUSFIT_CXX_BENCH naming build/bin/sinusfit_bench, the large call is set beside the same
% call from the C++ host).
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

% A large call: N = 1e6 samples, the signal the C++ benchmark uses (7 periods and a third
% harmonic), so that the bridge can be set beside the same call from the C++ host.
n = 1e6;
s = zeros (1, n);
s(:) = 0:n - 1;
w = 2 * pi * 7 / n;
t = 1.5 * cos (w * s + 0.6) + 0.25 * cos (3 * w * s);
% Fastest of 5 means of 20 calls, as the C++ benchmark measures its repetitions.
big_sinusfit = best_time (@() sinusfit (t, s, w), 20, 5);
big_vector = best_time (@() 2 * abs (sum (t .* exp (-1i * w * s))) / numel (t), 1, 7);
printf ('large call (N = 1e6):\n');
printf ('  sinusfit through bridge   %8.3f ms\n', big_sinusfit * 1e3);
cxx = getenv ('SINUSFIT_CXX_BENCH');
if (! isempty (cxx) && exist (cxx, 'file'))
  [status, out] = system (sprintf (['"%s" --benchmark_filter=''^sinusfit/fused/1000000$'' ' ...
                                    '--benchmark_repetitions=5 --benchmark_format=csv 2>/dev/null'], cxx));
  times = [];
  for line = strsplit (out, "\n")
    f = strsplit (line{1}, ',');
    if (numel (f) > 4 && strcmp (f{1}, '"sinusfit/fused/1000000"'))
      scale = getfield (struct ('ns', 1e-9, 'us', 1e-6, 'ms', 1e-3, 's', 1), strrep (f{5}, '"', ''));
      times(end + 1) = str2double (f{3}) * scale;   % real_time
    end
  end
  if (status == 0 && ! isempty (times))
    direct = min (times);
    printf ('  the same call, C++ host   %8.3f ms   bridge/direct %.2f\n', direct * 1e3, ...
            big_sinusfit / direct);
  end
end
printf ('  vectorised Octave A       %8.2f ms\n', big_vector * 1e3);
printf ('  ratio sinusfit/vectorised %8.2f\n', big_sinusfit / big_vector);
