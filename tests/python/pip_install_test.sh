#!/bin/sh
# pip installs the Python binding from the tree, offline, with Debian's
# setuptools and cffi alone: against an installed libnlapi (pkg-config finds
# it) and against the build tree. Each install imports and lists in the
# sandbox; the one of the installed library carries no run path.
#   pip_install_test.sh REPO BUILD_DIR LIBDIR_RELATIVE SANDBOX PYTHON
set -eu
repo=$1; build=$2; rel_libdir=$3; sandbox=$4; python=$5
scratch=$(mktemp -d "${TMPDIR:-/tmp}/nlapi-pip.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/usr
for component in runtime platform dev; do
  cmake --install "$build" --prefix "$prefix" --component $component >/dev/null
done
libdir=$prefix/$rel_libdir
list='import nlapi; names = [i.name for i in nlapi.get_interfaces()]; assert names == ["lo"], names; print(nlapi.__file__)'

PKG_CONFIG_PATH=$libdir/pkgconfig "$python" -m pip install -q --no-index --no-build-isolation \
  --target "$scratch/installed" "$repo/python"
module=$(ls "$scratch"/installed/nlapi/_nlapi.*.so)
if readelf -d "$module" | grep -qE '\((RPATH|RUNPATH)\)'; then
  echo "the module built against the installed library carries a run path" >&2; exit 1
fi
readelf -d "$module" | grep -q '(NEEDED).*\[libnlapi.so\]' || { echo "the module does not link libnlapi.so" >&2; exit 1; }
where=$(cd / && LD_LIBRARY_PATH=$libdir PYTHONPATH=$scratch/installed "$sandbox" "$python" -c "$list")
[ "$where" = "$scratch/installed/nlapi/__init__.py" ] || { echo "imported $where" >&2; exit 1; }

# Without an installed libnlapi: the build tree's, found by the module's run path.
PKG_CONFIG_PATH=/nonexistent PKG_CONFIG_LIBDIR=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/pkgconfig:/usr/share/pkgconfig \
  NLAPI_BUILD=$build "$python" -m pip install -q --no-index --target "$scratch/tree" "$repo/python"
where=$(cd / && PYTHONPATH=$scratch/tree "$sandbox" "$python" -c "$list")
[ "$where" = "$scratch/tree/nlapi/__init__.py" ] || { echo "imported $where" >&2; exit 1; }
echo "pip installs the binding offline, against an installed libnlapi and against the build tree"
