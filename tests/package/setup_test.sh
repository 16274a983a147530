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
# The build scripts take their job count from JOBS, one way for all (scripts/jobs.sh).
for s in test test-win32 test-sanitize test-tsan demo; do
  grep -qx 'source scripts/jobs.sh' "$source/scripts/$s" || fail "scripts/$s does not take JOBS from scripts/jobs.sh"
  ! grep -n 'nproc\|JOBS' "$source/scripts/$s" || fail "scripts/$s counts its jobs itself"
done
grep -q 'scripts/test' "$source/scripts/test-i386" || fail "scripts/test-i386 does not run scripts/test"
jobs_of() { (cd "$source" && env "$@" bash -c 'source scripts/jobs.sh && echo "$jobs"'); }
[ "$(jobs_of -u JOBS)" = "$(nproc)" ] || fail "without JOBS the job count is not nproc"
[ "$(jobs_of JOBS=3)" = 3 ] || fail "JOBS=3 is not 3 jobs"
for bad in 0 -2 x 1.5; do
  if jobs_of JOBS="$bad" >/dev/null 2>&1; then fail "JOBS=$bad was accepted"; fi
done
echo "setup_test: ok"
