#!/bin/sh
# libnlapi.so exports exactly the symbols of the stored list exports.txt (its
# public functions and the libnetlink it links in), nothing more and nothing
# less: a helper that a header wrongly marks for export, or a public function
# that lost its mark, fails here.
set -eu
lib=$1; list=$2
expected=$(mktemp); actual=$(mktemp)
trap 'rm -f "$expected" "$actual"' EXIT
grep -v -E '^[[:space:]]*(#|$)' "$list" | sort >"$expected"
if [ -n "$(uniq -d "$expected")" ]; then
  echo "names listed twice in $list:" >&2
  uniq -d "$expected" >&2
  exit 1
fi
# AddressSanitizer marks each exported variable with an ODR indicator of its
# own (__odr_asan.NAME): instrumentation, not the library's interface.
nm -D --defined-only "$lib" | awk '{print $3}' | grep -v '^__odr_asan\.' | sort -u >"$actual"
if ! diff -u "$expected" "$actual"; then
  echo "exported symbols differ from $list (- listed but not exported, + exported but not listed)" >&2
  exit 1
fi
echo "libnlapi.so exports the $(wc -l <"$actual") symbols of $list"
