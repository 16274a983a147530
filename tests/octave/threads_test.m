% sinusfit_threads sets the runtime's worker-thread count and returns the one it replaced;
% what is not a whole number from 1 to 1024 is refused and leaves the count as it was.
1;
bridge_setup ();
start = sinusfit_threads ();
check (start >= 1 && start <= 1024 && start == fix (start), 'the count in effect is %g', start);
check (sinusfit_threads (3) == start, 'setting 3 did not return the count it replaced');
check (sinusfit_threads () == 3, 'the count read back is %g, not 3', sinusfit_threads ());
check (sinusfit_threads (int16 (1024)) == 3, 'an integer count was not taken');
check (sinusfit_threads (single (1)) == 1024, 'a single count was not taken');
for bad = {0, 1025, 1.5, -1, NaN, Inf, 'a', [1 2], [], 2i, {2}, true}
  check_error ('sinusfit_threads (bad{1});', 'sinusfit_threads:invalidCount', ...
               'sinusfit_threads: the thread count must be a whole number from 1 to 1024');
  check (sinusfit_threads () == 1, 'a refused count changed the setting to %g', sinusfit_threads ());
end
check_error ('[a, b] = sinusfit_threads (1);', 'sinusfit_threads:usage', ...
             'usage: previous = sinusfit_threads (N), or count = sinusfit_threads ()');
check_error ('sinusfit_threads (1, 2);', 'sinusfit_threads:usage', ...
             'usage: previous = sinusfit_threads (N), or count = sinusfit_threads ()');
% The count reaches the module's calls; the answer does not depend on it.
w = pi / 4;
t = 3 * cos (w * (0:7) + 0.5);
[A1, phi1] = sinusfit (t, 0:7, w);
sinusfit_threads (4);
[A4, phi4] = sinusfit (t, 0:7, w);
check (A1 == A4 && phi1 == phi4, 'one thread gives %.17g, %.17g; four %.17g, %.17g', A1, phi1, A4, phi4);
sinusfit_threads (start);
printf ('threads_test: sinusfit_threads sets, returns and refuses as it should\n');
