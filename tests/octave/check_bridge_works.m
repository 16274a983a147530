% check_bridge_works(what)  Both functions answer a known case correctly.
function check_bridge_works (what)
  [A, phi] = sinusfit ([1 0 -1 0], [0 1 2 3], pi / 2);
  check (abs (A - 1) < 1e-12 && abs (phi) < 1e-12, '%s: sinusfit answers %g, %g', what, A, phi);
  check (angle (-1) == pi, '%s: angle(-1) is not pi', what);
end
