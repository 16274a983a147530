#!/usr/bin/env bash
# Octave's own way of installing: scripts/octave-package makes the tarball (its path alone on
# standard output), `pkg install` builds and installs it into a scratch package prefix,
# `pkg load` puts the functions and their help on the path, `pkg unload` takes them off and
# `pkg uninstall` leaves nothing behind.
#   pkg_test.sh SOURCE_DIR VERSION
set -euo pipefail
: "${SINUSFIT_OCTAVE_CLI:?}"
source=$1 version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "pkg_test: $*" >&2; exit 1; }

"$source/scripts/octave-package" "$work/out" >"$work/stdout" 2>"$work/stderr" ||
  { cat "$work/stderr" >&2; fail "octave-package failed"; }
tarball=$work/out/sinusfit-$version.tar.gz
[ "$(cat "$work/stdout")" = "$tarball" ] || fail "standard output is '$(cat "$work/stdout")', not $tarball"
[ -f "$tarball" ] && [ -s "$work/stderr" ] || fail "no tarball, or no log on standard error"

HOME=$work/home "$SINUSFIT_OCTAVE_CLI" --no-gui --norc --no-history --eval "
function check (ok, varargin), if (! ok), error (varargin{:}); end, end
pkg ('prefix', '$work/share', '$work/arch');
pkg ('local_list', '$work/packages');
pkg ('install', '$tarball');
lastwarn ('');
loading = evalc ('pkg load sinusfit');
check (isempty (lastwarn ()) && isempty (loading), 'pkg load says: %s%s', loading, lastwarn ());
check (strcmp (pkg ('list'){1}.version, '$version'), 'the installed version is not $version');
% Octave's own angle stays what angle means; the module's is sinusfit_angle.
check (exist ('angle') == 5 && ! isempty (strfind (evalc ('which angle'), 'built-in')), ...
       'angle is no longer the built-in: %s', evalc ('which angle'));
check (angle (NaN) == 0 && isa (angle (single (1i)), 'single'), 'angle is not Octave''s');
check (isnan (sinusfit_angle (NaN)) && sinusfit_angle (-1) == pi && isa (sinusfit_angle (single (1)), 'double'), ...
       'sinusfit_angle is not the module''s angle');
[~, named] = system ('find \"$work/share\" \"$work/arch\" -name \"angle.*\"');
check (isempty (named), 'the package installs files named angle: %s', named);
[A, phi] = sinusfit_fit ([3*cos(pi/4*(0:7)' + 0.5), cos(pi/4*(0:7)')], 8, [1 2]);
check (isequal (size (A), [2 2]) && abs (A(1, 1) - 3) < 1e-12 && abs (phi(2, 1)) < 1e-12, 'sinusfit_fit gives %s', mat2str (A));
for name = {'sinusfit', 'sinusfit_angle', 'sinusfit_threads'}
  where = which (name{1});
  check (strncmp (where, '$work/arch/', numel ('$work/arch/')) && strcmp (where(end-3:end), '.mex'), ...
         '%s is %s, not the package''s .mex', name{1}, where);
  check (! isempty (strfind (get_help_text (name{1}), [' = ' name{1} ' ('])), 'help %s has no usage', name{1});
end
[A, phi] = sinusfit (3 * cos (pi/4 * (0:7) + 0.5), 0:7, pi/4);
check (abs (A - 3) < 1e-12 && abs (phi - 0.5) < 1e-12, 'the package''s sinusfit gives %g, %g', A, phi);
check (sinusfit_threads (2) >= 1 && sinusfit_threads () == 2, 'sinusfit_threads is wrong');
maps = fileread ('/proc/self/maps');
for lib = {'libsinusfit_octave.so', 'libmexhost.so', 'libmx.so', 'libmatlb.so', 'sinusfit.so'}
  lines = regexp (maps, ['[^\n]*/' regexptranslate('escape', lib{1}) '\n'], 'match');
  check (! isempty (lines) && all (! cellfun (@isempty, strfind (lines, '$work/arch/'))), ...
         '%s is not loaded from the package', lib{1});
end
pkg unload sinusfit
check (isempty (strfind (which ('sinusfit'), '$work')), 'pkg unload left sinusfit on the path');
pkg uninstall sinusfit
check (isempty (pkg ('list')), 'pkg uninstall left the package listed');
" || fail "the pkg round trip failed"
left=$(find "$work/share" "$work/arch" -mindepth 1 2>/dev/null | head -5)
[ -z "$left" ] || fail "pkg uninstall left files: $left"
echo "pkg_test: $tarball installs, loads, unloads and uninstalls"
