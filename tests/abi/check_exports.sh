#!/bin/sh
# libnlapi.so exports exactly its public functions (those its public headers
# mark NLAPI_EXPORT, and the libnetlink calls in the form it offers) and the
# functions and variables of the libnetlink it links in; nothing else.
set -eu
lib=$1; archive=$2; shift 2
headers="$*"
expected=$(mktemp); actual=$(mktemp)
trap 'rm -f "$expected" "$actual"' EXIT
{
  # public functions: declarations marked NLAPI_EXPORT or visibility("default"),
  # comments and preprocessor lines removed, the name just before "("
  for h in $headers; do gcc -fpreprocessed -dD -E -P -x c "$h"; done | grep -v '^#' | tr '\n' ' ' |
    sed 's/;/;\n/g' | grep -E 'NLAPI_EXPORT|visibility\("default"\)' |
    sed -E 's/__attribute__\(\(visibility\("default"\)\)\)//; s/\(.*//' | awk '{print $NF}' | tr -d '*'
  # libnetlink: every global symbol its archive defines
  nm --defined-only -g "$archive" | awk 'NF == 3 {print $3}'
} | grep -v -E '^(iproute2_rtnl_talk_alloc|new_json_obj|delete_json_obj|open_json_object|close_json_object)$' |
  sort -u >"$expected"
nm -D --defined-only "$lib" | awk '{print $3}' | sort -u >"$actual"
if ! diff -u "$expected" "$actual"; then
  echo "exported symbols differ (- expected, + exported)" >&2
  exit 1
fi
echo "libnlapi.so exports $(wc -l <"$actual") symbols, as expected"
