#!/usr/bin/env bash
# The install-deps profiles: demo within test within all, the demo free of the test and
# cross-build tool chains, and the project configured as scripts/demo configures it with none
# of the test-only packages found.
# Usage: setup_test.sh SOURCE_DIR
set -euo pipefail
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "setup_test: $*" >&2; exit 1; }
for p in demo test all; do bash "$source/scripts/install-deps" --print $p | sort -u >"$work/$p"; done
[ -z "$(comm -23 "$work/demo" "$work/test")" ] || fail "demo has packages test lacks"
[ -z "$(comm -23 "$work/test" "$work/all")" ] || fail "test has packages all lacks"
for heavy in clang g++-multilib octave octave-dev libgtest-dev libbenchmark-dev python3-numpy; do
  ! grep -qx "$heavy" "$work/demo" || fail "the demo installs $heavy"
  grep -qx "$heavy" "$work/all" || fail "all does not install $heavy"
done
if bash "$source/scripts/install-deps" --print nonsense >/dev/null 2>&1; then
  fail "an unknown profile was accepted"
fi
# The demo's configuration needs nothing the demo does not install.
cmake -S "$source" -B "$work/build" -DSINUSFIT_WERROR=ON -DSINUSFIT_TESTS=OFF \
  -DSINUSFIT_BENCH=OFF -DSINUSFIT_OCTAVE=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON -DCMAKE_DISABLE_FIND_PACKAGE_Python=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON -DCMAKE_DISABLE_FIND_PACKAGE_pybind11=ON \
  -DSINUSFIT_MKOCTFILE=SINUSFIT_MKOCTFILE-NOTFOUND >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log" >&2; fail "the demo's configuration needs more than the demo installs"; }
grep -q 'scripts/install-deps demo' "$source/scripts/demo" || fail "scripts/demo does not ask for the demo profile"
echo "setup_test: ok"
