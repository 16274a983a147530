#!/usr/bin/env bash
# The installed layout: install into a scratch prefix and call the functions from there, with
# every library of ours coming from the prefix, none from the build tree. Then the module goes
# missing: the call fails with sinusfit:loadFailed, and works once it is back.
#   install_test.sh BUILD_DIR OCTAVE_INSTALL_DIR (relative to the prefix)
set -euo pipefail
: "${SINUSFIT_OCTAVE_CLI:?}"
build=$1
octave_dir=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
[ -f "$prefix/$octave_dir/sinusfit.mex" ] && [ -f "$prefix/$octave_dir/sinusfit_angle.mex" ] ||
  { echo "install_test: no .mex files in $prefix/$octave_dir" >&2; exit 1; }
# Nothing installed stands in for Octave's own angle.
named=$(find "$prefix" -name 'angle.*')
[ -z "$named" ] || { echo "install_test: installed: $named" >&2; exit 1; }

"$SINUSFIT_OCTAVE_CLI" --no-gui --norc --no-history --eval "
addpath('$prefix/$octave_dir');
[A, phi] = sinusfit([0 1 0 -1], [0 1 2 3], pi/2);
if abs(A - 1) > 1e-12 || abs(phi + pi/2) > 1e-12, error('installed sinusfit answers %g, %g', A, phi); end
if sinusfit_angle(-1) != pi || angle(NaN) != 0, error('installed sinusfit_angle(-1) is not pi, or angle is not Octave''s'); end
maps = fileread('/proc/self/maps');
ours = {'sinusfit.mex', 'libsinusfit_octave.so', 'libmexhost.so', 'sinusfit.so', 'libmx.so', 'libmatlb.so'};
for k = 1:numel(ours)
  lines = regexp(maps, ['[^\n]*/' regexptranslate('escape', ours{k}) '\n'], 'match');
  if isempty(lines), error('%s is not loaded', ours{k}); end
  for j = 1:numel(lines)
    if isempty(strfind(lines{j}, '$prefix')), error('%s is loaded from outside the prefix: %s', ours{k}, lines{j}); end
  end
end
printf('install_test: the installed functions answer, loaded from %s\n', '$prefix');
"

module=$(find "$prefix" -name sinusfit.so -path '*/sinusfit/*')
[ -n "$module" ] || { echo "install_test: the module is not installed" >&2; exit 1; }
mv "$module" "$module.away"
"$SINUSFIT_OCTAVE_CLI" --no-gui --norc --no-history --eval "
addpath('$prefix/$octave_dir');
try
  sinusfit(1, 0, 1);
  error('a call without the module raised no error');
catch err
  if !strcmp(err.identifier, 'sinusfit:loadFailed'), error('identifier %s: %s', err.identifier, err.message); end
  if !strncmp(err.message, 'sinusfit: ', 10) || isempty(strfind(err.message, 'sinusfit.so'))
    error('the load failure reads: %s', err.message);
  end
end
system('mv \"$module.away\" \"$module\"');
if sinusfit_angle(-1) != pi, error('sinusfit_angle does not work once the module is back'); end
[A, phi] = sinusfit([1 0 -1 0], [0 1 2 3], pi/2);
if abs(A - 1) > 1e-12, error('sinusfit does not work once the module is back'); end
printf('install_test: a missing module is reported, and found once it is back\n');
"
