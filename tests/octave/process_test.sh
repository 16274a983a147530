#!/usr/bin/env bash
# The bridge in a real Octave process, as the dynamic linker sees it: the module's runtime
# calls reach our libmx/libmatlb (deep binding), the bridge's mx* calls reach Octave's own
# functions, and Octave exits cleanly with the module loaded (its exit hooks unload it).
set -euo pipefail
: "${SINUSFIT_OCTAVE_CLI:?}" "${SINUSFIT_OCTAVE_DIR:?}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "process_test: $*" >&2
  exit 1
}

script="warning('off', 'Octave:shadowed-function'); addpath('$SINUSFIT_OCTAVE_DIR');
[A, phi] = sinusfit([1 0 -1 0], [0 1 2 3], pi/2);
p = angle(1i);
ok = abs(A - 1) < 1e-12 && abs(phi) < 1e-12 && p == pi/2;
exit(double(!ok));"
status=0
LD_DEBUG=bindings LD_DEBUG_OUTPUT="$work/ld" "$SINUSFIT_OCTAVE_CLI" --no-gui --norc --no-history \
  --eval "$script" >"$work/out" 2>"$work/err" || status=$?
[ "$status" -eq 0 ] || fail "octave exited with status $status: $(cat "$work/out" "$work/err")"
if [ -s "$work/err" ]; then fail "octave wrote to standard error: $(cat "$work/err")"; fi
cat "$work"/ld.* >"$work/bindings"

bound() {  # bound FROM TO SYMBOL: FROM's reference to SYMBOL was bound to TO
  grep -Eq "binding file [^ ]*/$1 \[[0-9]+\] to [^ ]*/$2 \[[0-9]+\]: normal symbol \`$3'" "$work/bindings"
}
for symbol in mxDestroyArray mxGetClassID mlfError mclMtimes; do
  bound 'sinusfit\.so' 'lib(mx|matlb)\.so' "$symbol" ||
    fail "the module's $symbol is not bound to our runtime"
done
for symbol in mxGetPr mxGetM mxCreateUninitNumericMatrix mxIsComplex; do
  bound 'libsinusfit_octave\.so' 'liboctinterp\.so[.0-9]*' "$symbol" ||
    fail "the bridge's $symbol is not bound to Octave's liboctinterp"
done
if grep -E "binding file [^ ]*/sinusfit\.so \[[0-9]+\] to [^ ]*/liboct" "$work/bindings"; then
  fail "the module is bound to Octave's libraries"
fi
if grep -E "binding file [^ ]*/libsinusfit_octave\.so \[[0-9]+\] to [^ ]*/lib(mx|matlb)\.so" \
  "$work/bindings"; then
  fail "the bridge is bound to our runtime's C functions"
fi
echo "process_test: the module reaches our runtime, the bridge Octave's MEX functions; clean exit"
