#!/bin/sh
# The man page and the tool's help name the same commands and options: every
# usage line of "nlapi help OBJECT", for every object "nlapi help" lists,
# stands in the page's COMMANDS section as the tool prints it, and the page
# has none the tool lacks; the OPTIONS of both name the same flags.
#   man_page_test.sh NLAPI_TOOL MAN_PAGE
set -eu
tool=$1; page=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$tool" help >"$work/help"
objects=$(sed -n '/^OBJECTS:/,/^$/s/^  \([a-z0-9_-]*\) .*/\1/p' "$work/help")
[ -n "$objects" ] || { echo "nlapi help listed no object" >&2; exit 1; }
for object in $objects; do
  "$tool" help "$object" | sed -n 's/^  \(nlapi \[OPTIONS\] .*\)$/\1/p'
done | sort >"$work/tool-usage"
# the bold lines that open each entry of COMMANDS, troff escapes removed
sed -n '/^\.SH COMMANDS/,/^\.SH [^C]/p' "$page" | sed -n 's/^\.B \(nlapi \[OPTIONS\] .*\)$/\1/p' |
  sed 's/\\-/-/g; s/\\f[BIRP]//g' | sort >"$work/man-usage"
flags() { grep -o -E -- '(^| )--?[a-z][a-z-]*' | tr -d ' ' | sort -u; }
sed -n '/^OPTIONS/,/^$/p' "$work/help" | flags >"$work/tool-options"
sed -n '/^\.SH OPTIONS/,/^\.SH /p' "$page" | grep '^\.B' | sed 's/\\-/-/g; s/"//g' | flags >"$work/man-options"
status=0
diff -u "$work/tool-usage" "$work/man-usage" || { echo "usage lines differ (- nlapi help, + nlapi.1)" >&2; status=1; }
diff -u "$work/tool-options" "$work/man-options" || { echo "options differ (- nlapi help, + nlapi.1)" >&2; status=1; }
[ $status -eq 0 ] &&
  echo "nlapi.1 shows the $(wc -l <"$work/tool-usage") usage lines and $(wc -l <"$work/tool-options") options of nlapi help"
exit $status
