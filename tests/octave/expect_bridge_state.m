% expect_bridge_state(what, holders, loads[, live])  Checks what mexhost_live reports: the
% gateways holding the module, how often it was loaded, and the runtime's live arrays.
function expect_bridge_state (what, holders, loads, live)
  s = mexhost_live ();
  check (s.holders == holders, '%s: %d gateways hold the module, expected %d', what, s.holders, holders);
  check (s.loads == loads, '%s: the module was loaded %d times, expected %d', what, s.loads, loads);
  if nargin > 3
    check (s.liveArrays == live, '%s: %d live arrays, expected %d', what, s.liveArrays, live);
  end
end
