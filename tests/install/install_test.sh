#!/bin/sh
# cmake --install into a scratch prefix gives a tree a daemon can build
# against: the libraries without a run path, the headers under include/nlapi,
# libnlapi.pc, the CMake package, the nlapi tool with its man page.
#   install_test.sh BUILD_DIR LIBDIR_RELATIVE SANDBOX
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$1; rel_libdir=$2; sandbox=$3
scratch=$(mktemp -d "${TMPDIR:-/tmp}/nlapi-install.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/usr
cmake --install "$build" --prefix "$prefix" >"$scratch/install.log"
libdir=$prefix/$rel_libdir

for file in "$libdir/libnlapi.so" "$libdir/libnlapi-getifaddrs.so" \
            "$prefix/include/nlapi/nlapi.h" "$prefix/include/nlapi/network/network.h" \
            "$prefix/include/nlapi/config/kovr_config.h" \
            "$prefix/include/nlapi/netlink_compat.h" "$prefix/include/nlapi/libnetlink.h" \
            "$libdir/pkgconfig/libnlapi.pc" "$libdir/cmake/nlapi/nlapiConfig.cmake" \
            "$prefix/bin/nlapi" "$prefix/share/man/man1/nlapi.1" \
            "$prefix/share/bash-completion/completions/nlapi"; do
  [ -f "$file" ] || { echo "not installed: ${file#"$scratch"/}" >&2; exit 1; }
done
# Every platform library that libnlapi.so needs is installed beside it.
for needed in $(readelf -d "$libdir/libnlapi.so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
  case $needed in
    libnl-*|libstdc++*|libgcc_s*|libc.so*|ld-linux*|libm.so*) ;;
    *) [ -f "$libdir/$needed" ] || { echo "libnlapi.so needs $needed, which is not installed" >&2; exit 1; } ;;
  esac
done
# No installed binary carries a run path (into the build tree or anywhere).
for elf in "$prefix"/bin/* "$libdir"/*.so; do
  if readelf -d "$elf" | grep -qE '\((RPATH|RUNPATH)\)'; then
    echo "${elf#"$prefix"/} carries a run path: $(readelf -d "$elf" | grep -E 'R(UN)?PATH')" >&2
    exit 1
  fi
done
# The man page is well-formed.
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$prefix/share/man/man1/nlapi.1" 2>&1 >/dev/null)
[ -z "$warnings" ] || { echo "man page: $warnings" >&2; exit 1; }
# The installed tool runs with the installed library.
out=$(LD_LIBRARY_PATH="$libdir" "$sandbox" "$prefix/bin/nlapi" vrfs)
echo "$out" | grep -q '^1' || { echo "installed nlapi vrfs printed: $out" >&2; exit 1; }

"$here/consume.sh" "$prefix" "$libdir" "$sandbox" "$scratch/work"
echo "the installed tree builds and runs C and C++ consumers"
