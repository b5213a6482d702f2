#!/bin/sh
# The man page and "nlapi help" name the same commands with the same usage:
# every usage line of the tool stands in the page's COMMANDS section, and the
# section has no command the tool lacks.
#   man_page_test.sh NLAPI_TOOL MAN_PAGE
set -eu
tool=$1; page=$2
help=$(mktemp); man=$(mktemp)
trap 'rm -f "$help" "$man"' EXIT
"$tool" help | sed -n 's/^  \(nlapi .*\)$/\1/p' | sort >"$help"
[ -s "$help" ] || { echo "nlapi help listed no command" >&2; exit 1; }
# the bold lines that open each entry of COMMANDS, troff escapes removed
sed -n '/^\.SH COMMANDS/,/^\.SH /p' "$page" | sed -n 's/^\.B \(nlapi .*\)$/\1/p' |
  sed 's/\\-/-/g; s/\\f[BIRP]//g' | sort >"$man"
if ! diff -u "$help" "$man"; then
  echo "nlapi.1 and nlapi help differ (- help, + man page)" >&2
  exit 1
fi
echo "nlapi.1 shows all $(wc -l <"$help") usage lines of nlapi help"
