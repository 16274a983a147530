% The Octave bridge with each of our allocations (the bridge's, the host's and the runtime's
% that the bridge reaches) made to fail in turn, Octave's own left alone: each call gives
% what it gives without a fault or raises <function>:outOfMemory, our runtime holds as many
% arrays as before, the caller's variables are unchanged and the next call works.
1;
bridge_setup ();

function out = both (varargin)
  [A, phi] = sinusfit (varargin{:});
  out = {A, phi};
end

function r = attempt (f)
  r = struct ('ok', true, 'out', {{}}, 'id', '', 'message', '');
  try
    r.out = f ();
  catch err
    r.ok = false;
    r.id = err.identifier;
    r.message = err.message;
  end
end

w = pi / 4;
t = 3 * cos (w * (0:7) + 0.5);
s = 0:7;
z = exp (1i * (w * (0:7) + 0.5));
kept = {t, s, z};
warning ('off', 'sinusfit:warning');
cases = {
  'sinusfit fit', 'sinusfit', @() both (t, s, w);
  'sinusfit complex', 'sinusfit', @() both (z, s, w);
  'sinusfit warning', 'sinusfit', @() both (3 * cos (w * (0:9) + 0.5), 0:9, w);
  'sinusfit error', 'sinusfit', @() both (t, [0 0.5 1 1.5 2 2.5 3 3.5], w);
  'sinusfit missing input', 'sinusfit', @() both (t, s);
  'angle', 'angle', @() {angle(z)};
};
attempt (cases{1, 3});   % loads the module outside the count
for c = 1:rows (cases)
  [name, fn, f] = cases{c, :};
  expected = attempt (f);
  live = mexhost_live ().liveArrays;
  k = 0;
  do
    k += 1;
    failalloc ('start', k);
    got = attempt (f);
    [count, failed] = failalloc ('stop');
    if (failed && ! isequal (got, expected))
      check (! got.ok, '%s: allocation %d failing: a changed result', name, k);
      check (strcmp (got.id, [fn ':outOfMemory']) && ! isempty (strfind (got.message, 'out of memory')),
             '%s: allocation %d failing: %s: %s', name, k, got.id, got.message);
    end
    check (mexhost_live ().liveArrays == live, '%s: allocation %d failing: arrays left', name, k);
    check (isequal (attempt (f), expected), '%s: the call after allocation %d failed', name, k);
  until (! failed)
  check (isequal (kept, {t, s, z}), '%s: the caller''s variables changed', name);
  printf ('allocation points: octave %-22s %d\n', name, k - 1);
end
