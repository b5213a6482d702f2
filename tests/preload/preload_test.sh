#!/bin/sh
# Real programs under libnlapi-getifaddrs.so give what they give with the C
# library's getifaddrs: psutil.net_if_addrs(), psutil's own address tests and
# `hostname -I`, in a namespace with veth links, IPv4 and IPv6 addresses, a
# point-to-point address and a labelled one. Each run under the drop-in is
# also checked to have bound getifaddrs and freeifaddrs to it.
# Runs inside nlapi-sandbox:  preload_test.sh DROPIN LIBDIR
set -eu
here=$(cd "$(dirname "$0")" && pwd)
dropin=$1; libdir=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/nlapi-preload.XXXXXX")
trap 'rm -rf "$work"' EXIT

# No duplicate address detection: every address is usable at once (psutil's
# tests bind to each one).
sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0
ip link add a0 type veth peer name b0
ip link set a0 up; ip link set b0 up
ip addr add 192.0.2.1/24 brd + dev a0
ip addr add 2001:db8::1/64 dev a0

# Runs a command with and without the drop-in; both outputs must match, and
# the drop-in must have been the one that answered. A run that loops (a free
# that comes back into itself) is stopped after a minute.
compare() { # NAME COMMAND...
  name=$1; shift
  timeout 60 "$@" >"$work/libc.out" 2>&1 || { echo "$name failed without the drop-in:"; cat "$work/libc.out"; exit 1; }
  timeout 60 env LD_PRELOAD="$dropin" LD_LIBRARY_PATH="$libdir" LD_DEBUG=bindings LD_DEBUG_OUTPUT="$work/bindings" \
    "$@" >"$work/nlapi.out" 2>&1 || { echo "$name failed under the drop-in (status $?):"; cat "$work/nlapi.out"; exit 1; }
  for symbol in getifaddrs freeifaddrs; do
    cat "$work"/bindings.* | grep -q "to $dropin \[0\]: normal symbol \`$symbol'" ||
      { echo "$name: $symbol was not bound to the drop-in"; exit 1; }
  done
  rm -f "$work"/bindings.*
  if ! diff -u "$work/libc.out" "$work/nlapi.out"; then
    echo "$name: the drop-in's output differs (- C library, + drop-in)"
    exit 1
  fi
  echo "$name: $(wc -l <"$work/libc.out") lines, the same with the drop-in"
}

# psutil's own tests of net_if_addrs (Debian ships them with the module); the
# memory-leak test calls it and frees the list thousands of times.
tests="psutil.tests.test_system.TestNetAPIs.test_net_if_addrs
psutil.tests.test_system.TestNetAPIs.test_net_if_addrs_mac_null_bytes
psutil.tests.test_linux.TestSystemNetIfAddrs.test_ips
psutil.tests.test_contracts.TestSystemAPITypes.test_net_if_addrs
psutil.tests.test_memleaks.TestModuleFunctionsLeaks.test_net_if_addrs"
psutil_tests() { # LOG [ENVIRONMENT...]
  log=$1; shift
  # shellcheck disable=SC2086
  (cd "$work" && timeout 60 env "$@" /usr/bin/python3 -m unittest -v $tests) >"$log" 2>&1 || { cat "$log"; return 1; }
  ran=$(sed -n 's/^Ran \([0-9]*\) tests\{0,1\} .*/\1/p' "$log")
  if [ "$ran" != 5 ] || grep -q 'skipped' "$log"; then
    cat "$log"
    echo "psutil's address tests did not all run"
    return 1
  fi
}
psutil_tests "$work/psutil-libc.log" || { echo "psutil's address tests fail with the C library"; exit 1; }
psutil_tests "$work/psutil-nlapi.log" LD_PRELOAD="$dropin" LD_LIBRARY_PATH="$libdir" ||
  { echo "psutil's address tests fail under the drop-in"; exit 1; }
echo "psutil's address tests: 5 passed with the C library, 5 under the drop-in"

# The odd cases: a link with a fixed address and a point-to-point address,
# a labelled address without broadcast, a link-local address, a link down.
ip link add a1 address 02:00:00:00:01:01 type veth peer name b1
ip link set a1 up
ip addr add 198.51.100.1/20 dev a0 label a0:side
ip addr add 203.0.113.1 peer 203.0.113.2/32 dev a1
ip addr add fe80::1/64 dev a1
ip addr add 10.1.0.1/8 dev b1   # b1 stays down

compare "hostname -I" hostname -I
grep -q '192.0.2.1 198.51.100.1 203.0.113.1' "$work/libc.out" || { echo "hostname -I misses addresses:"; cat "$work/libc.out"; exit 1; }
compare "psutil.net_if_addrs()" /usr/bin/python3 "$here/net_if_addrs.py"
grep -q "^a0:side 2 198.51.100.1 255.255.240.0" "$work/libc.out" || { echo "the labelled address is missing"; cat "$work/libc.out"; exit 1; }
grep -q "^a1 2 203.0.113.1 255.255.255.255 .*203.0.113.2" "$work/libc.out" || { echo "the peer is missing"; cat "$work/libc.out"; exit 1; }

