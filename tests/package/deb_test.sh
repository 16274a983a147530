#!/usr/bin/env bash
# cpack -G DEB: the packages the Debian way, one per part, each declaring what it needs:
#   sinusfit          the module, the runtime, mexcall and the SDK
#   python3-sinusfit  the Python package (when it is built)
#   octave-sinusfit   the Octave files (when they are built)
# Each one's name, version, architecture and dependencies (versioned ones from dpkg-shlibdeps,
# our own at exactly this version, the Python and the Octave ABI the files were built for), its
# copyright file in Debian's format, its contents (together exactly what an install to /usr
# puts there, no file in two packages), and mexcall run from the unpacked sinusfit.
# Usage: deb_test.sh BUILD_DIR VERSION [ARCHITECTURE]   (default: dpkg's own)
# SINUSFIT_DEB_EXPECT_OCTAVE=1, SINUSFIT_DEB_EXPECT_PYTHON=1: those packages must be there.
set -euo pipefail
build=$1 version=$2 arch=${3:-$(dpkg --print-architecture)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "deb_test: $*" >&2; exit 1; }

cpack -G DEB -B "$work/out" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
expected=(sinusfit)
[ "${SINUSFIT_DEB_EXPECT_PYTHON:-}" != 1 ] || expected+=(python3-sinusfit)
[ "${SINUSFIT_DEB_EXPECT_OCTAVE:-}" != 1 ] || expected+=(octave-sinusfit)
made=$(cd "$work/out" && ls ./*.deb | sed 's|^\./||' | sort | tr '\n' ' ')
want=$(for p in "${expected[@]}"; do echo "${p}_${version}_$arch.deb"; done | sort | tr '\n' ' ')
[ "$made" = "$want" ] || fail "the packages are: $made; expected: $want"

field() { dpkg-deb -f "$work/out/$1_${version}_$arch.deb" "$2"; }
has() {  # has PACKAGE DEPENDENCY-REGEX: one of the package's Depends matches
  field "$1" Depends | tr ',' '\n' | sed 's/^ *//' | grep -Eqx "$2" ||
    fail "$1: no dependency $2 in: $(field "$1" Depends)"
}
for p in "${expected[@]}"; do
  deb=$work/out/${p}_${version}_$arch.deb
  [ "$(dpkg-deb -f "$deb" Package Version Architecture)" = \
    $'Package: '"$p"$'\nVersion: '"$version"$'\nArchitecture: '"$arch" ] ||
    fail "$p: control fields: $(dpkg-deb -f "$deb" Package Version Architecture)"
  # The C and C++ libraries at the versions the binaries need, as dpkg-shlibdeps finds them.
  has "$p" 'libc6 \(>= 2\.[0-9]+\)'
  has "$p" 'libstdc\+\+6 \(>= [0-9.]+\)'
  [ "$p" = sinusfit ] || has "$p" "sinusfit \(= ${version//./\\.}\)"
  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./||' | sort >"$work/$p.contents"  # files
  dpkg-deb -x "$deb" "$work/root-$p"
  copyright=$work/root-$p/usr/share/doc/$p/copyright
  [ -f "$copyright" ] || fail "$p: no usr/share/doc/$p/copyright"
  head -1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "$p: the copyright file is not in Debian's format"
  grep -qx 'License: Expat' "$copyright" && grep -qx 'Copyright: 2026 the sinusfit developers' "$copyright" &&
    grep -q '^ Permission is hereby granted, free of charge' "$copyright" ||
    fail "$p: the copyright file does not give the MIT (Expat) licence"
done
if [ "${SINUSFIT_DEB_EXPECT_PYTHON:-}" = 1 ]; then
  tag=$(grep -o 'cpython-3[0-9]*' "$work/python3-sinusfit.contents" | head -1 | sed 's/cpython-3//')
  [ -n "$tag" ] || fail "python3-sinusfit holds no compiled extension"
  has python3-sinusfit "python3 \(>= 3\.$tag\)"
  has python3-sinusfit "python3 \(<< 3\.$((tag + 1))\)"
  has python3-sinusfit 'python3-numpy'
fi
if [ "${SINUSFIT_DEB_EXPECT_OCTAVE:-}" = 1 ]; then
  abi=$(dpkg-query -W -f='${Provides}' octave | grep -o 'octave-abi-[0-9]*')
  has octave-sinusfit "$abi"
  for f in sinusfit.mex sinusfit_angle.mex sinusfit_threads.mex sinusfit.m sinusfit_angle.m \
    sinusfit_threads.m sinusfit_fit.m; do
    grep -qx "usr/share/sinusfit/octave/$f" "$work/octave-sinusfit.contents" ||
      fail "the Octave file $f is not in octave-sinusfit"
  done
  ! grep -q '/angle\.' "$work/octave-sinusfit.contents" || fail "octave-sinusfit installs a file named angle"
fi

# Contents: together, what an install to /usr would put there, each file in one package.
sort "$work"/*.contents >"$work/all"
doubled=$(uniq -d "$work/all")
[ -z "$doubled" ] || fail "in more than one package: $doubled"
DESTDIR="$work/reference" cmake --install "$build" --prefix /usr >/dev/null
(cd "$work/reference" && find . ! -type d | sed 's|^\./||' | sort) >"$work/installed"
missing=$(comm -23 "$work/installed" "$work/all")
[ -z "$missing" ] || fail "installed but not packaged: $missing"
for f in usr/bin/mexcall usr/lib/sinusfit/sinusfit.so usr/lib/sinusfit/libmx.so \
  usr/lib/sinusfit/libmatlb.so usr/lib/sinusfit/libmexhost.so usr/include/sinusfit/mexhost.h \
  usr/include/sinusfit/fit.h usr/include/sinusfit/libmx.h usr/include/sinusfit/libmatlb.h \
  usr/lib/cmake/sinusfit/sinusfitConfig.cmake usr/lib/pkgconfig/sinusfit.pc \
  usr/share/man/man1/mexcall.1; do
  grep -qx "$f" "$work/sinusfit.contents" || fail "$f is not in the package sinusfit"
done
grep -qx 'prefix=/usr' "$work/root-sinusfit/usr/lib/pkgconfig/sinusfit.pc" ||
  fail "sinusfit.pc does not say prefix=/usr: $(head -1 "$work/root-sinusfit/usr/lib/pkgconfig/sinusfit.pc")"

# Unpacked anywhere, mexcall runs against the package's own libraries and module.
mexcall=$work/root-sinusfit/usr/bin/mexcall
out=$("$mexcall" sinusfit '3*cos(pi/4*(0:7)+0.5)' 0:7 pi/4) || fail "the unpacked mexcall failed"
[ "$out" = $'ans1 = 3\nans2 = 0.5' ] || fail "the unpacked mexcall printed: $out"
for lib in $(ldd "$mexcall" | awk '/lib(mexhost|mx)\.so/ {print $3}'); do
  case $(realpath "$lib") in
    "$(realpath "$work/root-sinusfit")"/usr/lib/sinusfit/*) ;;
    *) fail "the unpacked mexcall links $lib, outside the package" ;;
  esac
done
echo "deb_test: ok (${expected[*]}; $(cat "$work"/*.contents | wc -l) entries)"
