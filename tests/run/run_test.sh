#!/bin/sh
# scripts/run on a router with two VRFs: the default one and "red", joined by
# a veth pair, each side with an address and a neighbour entry. Everything it
# must show is looked for in its output.
#   run_test.sh REPO BUILD_DIR    (inside nlapi-sandbox)
set -eu
repo=$1; build=$2
ip netns add red
ip link add v0 type veth peer name r0
ip link set r0 netns red
ip addr add 10.9.0.1/24 dev v0
ip link set v0 up
ip -n red addr add 10.9.0.2/24 dev r0
ip -n red link set r0 up
ip neigh add 10.9.0.2 lladdr 02:00:00:00:00:02 dev v0 nud permanent
ip -n red neigh add 10.9.0.1 lladdr 02:00:00:00:00:01 dev r0 nud permanent

out=$(NLAPI_BUILD_DIR=$build "$repo/scripts/run" 2>&1) || { echo "scripts/run failed: $out" >&2; exit 1; }
expect() {
  printf '%s\n' "$out" | grep -Eq -- "$1" || { printf 'scripts/run did not show %s:\n%s\n' "$2" "$out" >&2; exit 1; }
}
expect '^== nlapi show$' "the interface listing"
expect '^[0-9]+: lo: .*state UNKNOWN.* vrf 1$' "lo of VRF 1 with its state"
expect '^[0-9]+: v0: <[^>]*UP[^>]*> mtu 1500 state UP.* vrf 1$' "v0 of VRF 1 with its state"
expect '^    inet 10\.9\.0\.1/24' "v0's address"
expect '^[0-9]+: r0: <[^>]*UP[^>]*> mtu 1500 state UP.* vrf red$' "r0 of VRF red with its state"
expect '^    inet 10\.9\.0\.2/24' "r0's address"
expect '^== nlapi neigh$' "the neighbour listing"
expect '^10\.9\.0\.2 dev v0 lladdr 02:00:00:00:00:02 .*PERMANENT.* vrf 1$' "VRF 1's neighbour"
expect '^10\.9\.0\.1 dev r0 lladdr 02:00:00:00:00:01 .*PERMANENT.* vrf red$' "VRF red's neighbour"
echo "scripts/run showed every VRF's interfaces, addresses and neighbours"
