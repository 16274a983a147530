% Many calls leave nothing behind: not in our runtime (its live-array count, read through the
% test-only mexhost_live) and not in the process (VmRSS, with a little slack for Octave).
1;
bridge_setup ();

function kib = resident_kib ()
  status = fileread ('/proc/self/status');
  kib = str2double (regexp (status, 'VmRSS:\s*(\d+)', 'tokens', 'once'){1});
end

function run_calls (n)
  w = pi / 4;
  t = 3 * cos (w * (0:7) + 0.5);
  t10 = 3 * cos (w * (0:9) + 0.5);
  z = exp (1i * (w * (0:7) + 0.5));
  big = rand (1, 4096);
  for k = 1:n
    [A, phi] = sinusfit (t, 0:7, w);
    A = sinusfit (z, 0:7, w);
    p = angle (big);
    p = angle (z);
    [A, phi] = sinusfit (int32 ([1 0 -1 0]), [0 1 2 3], pi / 2);
  end
  % The paths that raise: a warning (silenced and not), errors and refused arguments.
  for k = 1:n / 10
    warning ('off', 'sinusfit:warning');
    [A, phi] = sinusfit (t10, 0:9, w);
    warning ('on', 'sinusfit:warning');
    warning ('error', 'sinusfit:warning');
    try, [A, phi] = sinusfit (t10, 0:9, w); catch, end
    warning ('on', 'sinusfit:warning');
    try, sinusfit (t, [0 0.5 1 1.5], w); catch, end
    try, [a, b, c] = sinusfit (t, 0:7, w); catch, end
    try, angle (1, 2); catch, end
    try, sinusfit (t); catch, end
    try, sinusfit (t, {1}, w); catch, end
    try, angle (ones (2, 2, 2)); catch, end
  end
end

run_calls (1000);   % warm up: Octave's own caches, the module loaded
live_before = mexhost_live ().liveArrays;
rss_before = resident_kib ();
run_calls (10000);
live_after = mexhost_live ().liveArrays;
rss_after = resident_kib ();
printf ('live arrays %d -> %d, VmRSS %d KiB -> %d KiB\n', live_before, live_after, rss_before, rss_after);
check (live_after == live_before, 'the runtime holds %d more arrays', live_after - live_before);
check (rss_after - rss_before < 2048, 'the process grew by %d KiB', rss_after - rss_before);
