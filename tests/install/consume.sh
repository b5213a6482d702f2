#!/bin/sh
# Builds the C and the C++ consumer against an installed libnlapi, once
# through pkg-config and once through find_package(nlapi), and runs the four
# programs inside the sandbox:
#   consume.sh PREFIX LIBDIR SANDBOX WORKDIR
# PREFIX is the installed tree (it may be a scratch folder: libnlapi.pc and
# the CMake package find their files from where they are), LIBDIR its
# library folder.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
prefix=$1; libdir=$2; sandbox=$3; work=$4
mkdir -p "$work"

# pkg-config looks into the installed tree first (libnl's files stay where
# the system has them).
export PKG_CONFIG_PATH="$libdir/pkgconfig"
pkg-config --print-errors --exists libnlapi
flags=$(pkg-config --cflags --libs libnlapi)
include=$(pkg-config --variable=includedir libnlapi)
[ "$(cd "$include" && pwd -P)" = "$(cd "$prefix/include" && pwd -P)" ] ||
  { echo "pkg-config gave \"$flags\", not the tree under $prefix" >&2; exit 1; }
gcc -std=c99 -Wall -Wextra -Werror -pedantic "$here/consumer.c" $flags -o "$work/pc_consumer_c"
g++ -std=c++17 -Wall -Wextra -Werror "$here/consumer.cpp" $flags -o "$work/pc_consumer_cpp"

cmake -S "$here/consumer" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF >"$work/cmake.log" ||
  { cat "$work/cmake.log"; exit 1; }
ninja -C "$work/cmake" >"$work/ninja.log" || { cat "$work/ninja.log"; exit 1; }
# The imported target comes from this tree, not from anywhere else.
grep -q "nlapi_DIR:PATH=$prefix/" "$work/cmake/CMakeCache.txt" ||
  { echo "find_package(nlapi) did not find the tree under $prefix" >&2; exit 1; }

# Each program prints one line; the library it ran with is the installed one.
check() { # NAME PROGRAM PATTERN
  out=$(LD_LIBRARY_PATH="$libdir" "$sandbox" sh -c 'LD_TRACE_LOADED_OBJECTS=1 "$1" | grep -F libnlapi.so; "$1"' sh "$2") ||
    { echo "$1 failed: $out" >&2; exit 1; }
  echo "$out" | head -1 | grep -qF "$libdir/libnlapi.so" || { echo "$1 did not load $libdir/libnlapi.so: $out" >&2; exit 1; }
  line=$(echo "$out" | tail -1)
  echo "$line" | grep -qE "$3" || { echo "$1 printed \"$line\", expected /$3/" >&2; exit 1; }
  echo "$1: $line"
}
c_line='^c: lo index 1 mtu 1400$'
# the same number of entries as the C library's list (the sandbox has lo alone)
cpp_line='^c\+\+: ([0-9]+) entries, \1 from the C library, first lo$'
check "C, pkg-config" "$work/pc_consumer_c" "$c_line"
check "C++, pkg-config" "$work/pc_consumer_cpp" "$cpp_line"
check "C, find_package" "$work/cmake/consumer_c" "$c_line"
check "C++, find_package" "$work/cmake/consumer_cpp" "$cpp_line"
