#!/usr/bin/env bash
# When Octave cannot allocate a result, the call fails with <function>:outOfMemory and a text
# that says so; nothing of ours is left alive and the next call works. Octave's allocation of
# exactly one size is made to fail (malloc_fail.c): that of angle's N-by-1 double result.
#   octave_oom_test.sh MALLOC_FAIL_LIBRARY
set -euo pipefail
: "${SINUSFIT_OCTAVE_CLI:?}" "${SINUSFIT_OCTAVE_DIR:?}" "${SINUSFIT_OCTAVE_TEST_DIR:?}"
n=123457
LD_PRELOAD=$1 OCTAVE_MALLOC_FAIL_SIZE=$((n * 8)) "$SINUSFIT_OCTAVE_CLI" --no-gui --norc \
  --no-history --path "$(dirname "$0")" --eval "
bridge_setup ();
x = -ones ($n, 1);
check_bridge_works ('before');
live = mexhost_live ().liveArrays;
try
  angle (x);
  check (false, 'a result Octave cannot allocate raised no error');
catch err
end
check (strcmp (err.identifier, 'angle:outOfMemory'), 'the identifier is \"%s\"', err.identifier);
check (strncmp (err.message, 'out of memory: ', 15) && ! isempty (strfind (err.message, '$((n * 8)) bytes')), ...
       'the text is \"%s\"', err.message);
check (mexhost_live ().liveArrays == live, 'the failed call left %d arrays alive', mexhost_live ().liveArrays - live);
check_bridge_works ('after');
y = angle (x(1:end-1));
check (numel (y) == $n - 1 && all (y == pi), 'a result of another size is wrong');
printf ('octave_oom_test: Octave out of memory is angle:outOfMemory\n');
"
