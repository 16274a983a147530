#!/usr/bin/env bash
# Installs the build into a temporary prefix with a blank and a non-ASCII letter in its name and
# uses it as a consumer would: the example host built with find_package(sinusfit) and again with
# pkg-config, each header compiled on its own (the C ones as C too), the man page in its place;
# then the prefix is moved and the CMake package still works from there.
# Usage: sdk_test.sh BUILD_DIR SOURCE_DIR
# The consumer uses the build's compiler and flags: SDK_CXX, SDK_CC, SDK_FLAGS (-m32, the
# sanitizers) and SDK_TOOLCHAIN, when set.
set -euo pipefail
build=$1 source=$2
cxx=${SDK_CXX:-c++} cc=${SDK_CC:-cc}
read -r -a flags <<<"${SDK_FLAGS:-}"
toolchain=()
[ -z "${SDK_TOOLCHAIN:-}" ] || toolchain=(-DCMAKE_TOOLCHAIN_FILE="$SDK_TOOLCHAIN")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/pre fix ü"

cmake --install "$build" --prefix "$prefix" >/dev/null
fail() { echo "sdk_test: $*" >&2; exit 1; }
# The fitted tone is A = 3, phi = 0.5 (3*cos(pi/4*k + 0.5) over k = 0..7, whole periods).
check_fit() {
  local out
  out=$("$@") || fail "$* failed"
  [ "$out" = $'A = 3\nphi = 0.5' ] || fail "$* printed: $out"
}

# CMake: the package from the prefix alone; the host finds the module beside libmexhost.
cmake_host() {
  cmake -S "$source/examples/host" -B "$2" -DCMAKE_PREFIX_PATH="$1" \
    "${toolchain[@]}" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="${flags[*]} -Wall -Wextra -Werror" \
    -DCMAKE_EXE_LINKER_FLAGS="${flags[*]}" >/dev/null
  cmake --build "$2" >/dev/null
  check_fit "$2/fit_tone"
}
cmake_host "$prefix" "$work/cmake-host"

# What the package sets, and a version it cannot satisfy refused.
mkdir -p "$work/probe"
cat >"$work/probe/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(probe LANGUAGES NONE)
find_package(sinusfit ${WANTED} REQUIRED)
message(STATUS "sinusfit_MODULE=${sinusfit_MODULE}")
CMAKE
probe() { cmake -S "$work/probe" -B "$work/probe/build-$1" -DWANTED="$1" -DCMAKE_PREFIX_PATH="$prefix" "${toolchain[@]}"; }
found=$(probe 1.0 | sed -n 's/^-- sinusfit_MODULE=//p')
[ "$found" = "$(realpath "$prefix")/lib/sinusfit/sinusfit.so" ] ||
  [ "$found" = "$prefix/lib/sinusfit/sinusfit.so" ] ||
  fail "sinusfit_MODULE is '$found', not the installed module's absolute path"
if probe 2.0 >/dev/null 2>&1; then fail "find_package(sinusfit 2.0) was satisfied by version 1"; fi

# pkg-config: the prefix is written into the file; the flags come escaped for the shell (here
# eval, as make's shell does), the module variable is the path itself.
pc=$(find "$prefix" -name sinusfit.pc)
export PKG_CONFIG_PATH=$(dirname "$pc")
grep -qxF "prefix=${prefix// /\\ }" "$pc" || fail "sinusfit.pc does not name the prefix: $(head -1 "$pc")"
module=$(pkg-config --variable=module sinusfit)
[ "$module" = "$prefix/lib/sinusfit/sinusfit.so" ] && [ -f "$module" ] ||
  fail "pkg-config's module variable names no file: $module"
eval "\"\$cxx\" \"\${flags[@]}\" -std=c++20 -Wall -Wextra -Werror -o \"\$work/pc-host\" \
  \"\$source/examples/host/fit_tone.cpp\" $(pkg-config --cflags --libs sinusfit)" ||
  fail "the host does not build with pkg-config's flags: $(pkg-config --cflags --libs sinusfit)"
check_fit "$work/pc-host"

# Every installed header stands alone; the C interface compiles as C.
for h in libmx.h libmatlb.h mexhost.h fit.h; do
  echo "#include <sinusfit/$h>" | "$cxx" "${flags[@]}" -std=c++20 -Wall -Wextra -Werror -fsyntax-only \
    -I"$prefix/include" -x c++ - || fail "<sinusfit/$h> does not compile as C++"
done
for h in libmx.h libmatlb.h; do
  echo "#include <sinusfit/$h>" | "$cc" "${flags[@]}" -std=c11 -Wall -Wextra -Werror -fsyntax-only \
    -I"$prefix/include" -x c - || fail "<sinusfit/$h> does not compile as C"
done

if [ -x "$prefix/bin/mexcall" ]; then
  [ -f "$prefix/share/man/man1/mexcall.1" ] || fail "the man page is not installed"
fi
# A moved prefix: the CMake package finds itself, the host the module beside its libmexhost.
mv "$prefix" "$work/moved"
cmake_host "$work/moved" "$work/moved-host"
echo "sdk_test: ok"
