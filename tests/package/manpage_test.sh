#!/usr/bin/env bash
# The man page renders without roff warnings and documents, in its option list, every option that --help lists.
# Usage: manpage_test.sh MEXCALL MANPAGE
set -euo pipefail
mexcall=$1 page=$2
warnings=$(groff -man -ww -z -Tutf8 "$page" 2>&1)
[ -z "$warnings" ] || { echo "manpage_test: groff warns: $warnings" >&2; exit 1; }
# The terms of the option list: the line after each .TP.
terms=$(sed 's/\\-/-/g' "$page" | grep -A1 '^\.TP' | grep -v '^\.TP\|^--$')
missing=0
for option in $("$mexcall" --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
  grep -qE -- "(^|[ ,])$option( |$)" <<<"$terms" ||
    { echo "manpage_test: $option is not documented" >&2; missing=1; }
done
exit $missing
