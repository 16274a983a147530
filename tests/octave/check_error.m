% check_error(code, id, message)  Evaluates code in the caller's workspace and checks that it
% raises exactly this error: the caught error's identifier and text, and lasterr's.
function check_error (code, id, message)
  lasterr ('', '');
  raised = false;
  try
    evalin ('caller', code);
  catch err
    raised = true;
  end
  check (raised, '%s raised no error (expected %s)', code, id);
  [last_message, last_id] = lasterr ();
  check (strcmp (err.identifier, id), '%s: identifier "%s", expected "%s"', code, err.identifier, id);
  check (strcmp (err.message, message), '%s: text\n  "%s"\nexpected\n  "%s"', code, err.message, message);
  check (strcmp (last_id, id), '%s: lasterr identifier "%s", expected "%s"', code, last_id, id);
  check (strcmp (last_message, message), '%s: lasterr text "%s"', code, last_message);
end
