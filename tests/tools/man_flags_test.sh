#!/bin/sh
# A program's man page names the flags its --help names, no more, no fewer:
# the flag lines of "PROGRAM --help" against the OPTIONS section of the page
# (--[no-]NAME counts as --NAME and --no-NAME).
#   man_flags_test.sh PROGRAM MAN_PAGE
set -eu
program=$1; page=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
flags() {
  grep -oE -- '(^|[ ,])--?(\[no-\])?[a-z][a-z0-9.-]*' | sed 's/^[ ,]*//' |
    sed -E 's/^--\[no-\](.*)$/--\1\n--no-\1/' | sort -u
}
"$program" --help | grep -E '^ +-' | flags >"$work/help"
sed -n '/^\.SH OPTIONS/,/^\.SH [^O]/p' "$page" | grep '^\.B' | sed 's/\\-/-/g; s/"//g' | flags >"$work/man"
[ -s "$work/help" ] || { echo "$program --help named no flag" >&2; exit 1; }
if ! diff -u "$work/help" "$work/man"; then
  echo "$(basename "$page") and $(basename "$program") --help differ (- help, + man page)" >&2
  exit 1
fi
echo "$(basename "$page") names the $(wc -l <"$work/help") flags of $(basename "$program") --help"
