% check(condition, template, ...)  Fails the test with the formatted text unless condition holds.
function check (condition, template, varargin)
  if ! (islogical (condition) || isnumeric (condition)) || isempty (condition) || ! all (condition(:))
    error ('check:failed', ['check failed: ' template], varargin{:});
  end
end
