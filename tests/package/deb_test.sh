#!/usr/bin/env bash
# cpack -G DEB: the package holds everything `cmake --install` puts under /usr, unpacks with
# dpkg-deb -x, and its mexcall runs from the unpacked tree with its own libraries and module.
# Usage: deb_test.sh BUILD_DIR VERSION [ARCHITECTURE]   (default: dpkg's own)
set -euo pipefail
build=$1 version=$2 arch=${3:-$(dpkg --print-architecture)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "deb_test: $*" >&2; exit 1; }

cpack -G DEB -B "$work/out" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb=$(ls "$work"/out/sinusfit_*.deb)
[ "$(basename "$deb")" = "sinusfit_${version}_$arch.deb" ] ||
  fail "the package is named $(basename "$deb")"
[ "$(dpkg-deb -f "$deb" Package Version Architecture)" = \
  $'Package: sinusfit\nVersion: '"$version"$'\nArchitecture: '"$arch" ] ||
  fail "control fields: $(dpkg-deb -f "$deb" Package Version Architecture)"

# Contents: what an install to /usr would put there, and the parts every user needs.
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./||; s|/$||' | sort >"$work/contents"
DESTDIR="$work/reference" cmake --install "$build" --prefix /usr >/dev/null
(cd "$work/reference" && find . ! -type d | sed 's|^\./||' | sort) >"$work/installed"
missing=$(comm -23 "$work/installed" "$work/contents")
[ -z "$missing" ] || fail "installed but not packaged: $missing"
for f in usr/bin/mexcall usr/lib/sinusfit/sinusfit.so usr/lib/sinusfit/libmx.so \
  usr/lib/sinusfit/libmatlb.so usr/lib/sinusfit/libmexhost.so usr/include/sinusfit/mexhost.h \
  usr/include/sinusfit/libmx.h usr/include/sinusfit/libmatlb.h \
  usr/lib/cmake/sinusfit/sinusfitConfig.cmake usr/lib/pkgconfig/sinusfit.pc \
  usr/share/man/man1/mexcall.1; do
  grep -qx "$f" "$work/contents" || fail "$f is not in the package"
done
if [ -n "${SINUSFIT_DEB_EXPECT_OCTAVE:-}" ]; then
  for f in sinusfit.mex angle.mex sinusfit_threads.mex sinusfit.m angle.m sinusfit_threads.m; do
    grep -qx "usr/share/sinusfit/octave/$f" "$work/contents" || fail "the Octave file $f is not in the package"
  done
fi

# Unpacked anywhere, mexcall runs against the package's own libraries and module.
dpkg-deb -x "$deb" "$work/root"
mexcall=$work/root/usr/bin/mexcall
out=$("$mexcall" sinusfit '3*cos(pi/4*(0:7)+0.5)' 0:7 pi/4) || fail "the unpacked mexcall failed"
[ "$out" = $'ans1 = 3\nans2 = 0.5' ] || fail "the unpacked mexcall printed: $out"
for lib in $(ldd "$mexcall" | awk '/lib(mexhost|mx)\.so/ {print $3}'); do
  case $(realpath "$lib") in
    "$(realpath "$work/root")"/usr/lib/sinusfit/*) ;;
    *) fail "the unpacked mexcall links $lib, outside the package" ;;
  esac
done
echo "deb_test: ok ($(basename "$deb"), $(wc -l <"$work/contents") entries)"
