#!/bin/sh
# scripts/package builds lintian-clean packages; unpacked into a scratch root
# (dpkg -x), they are enough to build and run C and C++ programs against and
# to import the Python binding from, and their dependencies name each other.
#   package_test.sh REPO OUTDIR SANDBOX
set -eu
repo=$1; out=$2; sandbox=$3
here=$(cd "$(dirname "$0")" && pwd)
"$repo/scripts/package" "$out" >"$out.log" 2>&1 || { cat "$out.log"; exit 1; }
root=$(mktemp -d "${TMPDIR:-/tmp}/nlapi-root.XXXXXX")
trap 'rm -rf "$root"' EXIT

for package in libnlapi libnlapi-platform libnlapi-dev nlapi-tools nlapi-exporter python3-nlapi; do
  deb=$(ls "$out/${package}_"*.deb)
  dpkg -x "$deb" "$root"
  echo "$package: $(dpkg-deb -f "$deb" Depends)"
done
depends() { # PACKAGE NEEDED
  dpkg-deb -f "$(ls "$out/$1_"*.deb)" Depends | tr ',' '\n' | grep -q "^ *$2 (= " ||
    { echo "$1 does not depend on this version of $2" >&2; exit 1; }
}
depends libnlapi libnlapi-platform
depends libnlapi-dev libnlapi
depends nlapi-tools libnlapi
depends nlapi-exporter libnlapi
# The binding: its own version of the library or a later one of the same major version.
binding=$(dpkg-deb -f "$(ls "$out/python3-nlapi_"*.deb)" Depends)
version=$(dpkg-deb -f "$(ls "$out/python3-nlapi_"*.deb)" Version)
next_major=$(( ${version%%.*} + 1 ))~
for bound in "libnlapi (>= $version)" "libnlapi (<< $next_major)"; do
  echo "$binding" | grep -qF "$bound" ||
    { echo "python3-nlapi does not depend on $bound: $binding" >&2; exit 1; }
done

multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=$root/usr/lib/$multiarch
out_vrfs=$(LD_LIBRARY_PATH="$libdir" "$sandbox" "$root/usr/bin/nlapi" vrfs)
echo "$out_vrfs" | grep -q '^1' || { echo "the packaged nlapi vrfs printed: $out_vrfs" >&2; exit 1; }
zcat "$root/usr/share/man/man1/nlapi.1.gz" | grep -q '^\.SH COMMANDS' || { echo "no man page" >&2; exit 1; }
[ -f "$root/usr/share/bash-completion/completions/nlapi" ] || { echo "no bash completion" >&2; exit 1; }
unit=$root/lib/systemd/system/nlapi-exporter.service
grep -qx 'ExecStart=/usr/bin/nlapi-exporter $NLAPI_EXPORTER_OPTS' "$unit" ||
  { echo "the exporter's unit does not start the packaged binary" >&2; exit 1; }
grep -qx 'Documentation=man:nlapi-exporter(8) file:///usr/share/doc/nlapi-exporter/README.md' "$unit" ||
  { echo "the exporter's unit does not name its man page and README" >&2; exit 1; }
for f in usr/share/doc/nlapi-exporter/README.md usr/share/nlapi-exporter/nlapi-exporter.rules.yml; do
  [ -f "$root/$f" ] || { echo "the exporter's package has no /$f" >&2; exit 1; }
done
promtool check rules "$root/usr/share/nlapi-exporter/nlapi-exporter.rules.yml" >/dev/null ||
  { echo "the packaged alerting rules do not pass promtool" >&2; exit 1; }
# Its unit: enabled on install, never started by the package (restarted on
# upgrade only if it runs), stopped on removal, forgotten on purge.
scripts=$(mktemp -d "${TMPDIR:-/tmp}/nlapi-scripts.XXXXXX")
dpkg-deb -e "$(ls "$out/nlapi-exporter_"*.deb)" "$scripts"
has() { # SCRIPT TEXT
  grep -qF -- "$2" "$scripts/$1" 2>/dev/null || { echo "the exporter's $1 lacks: $2" >&2; exit 1; }
}
has postinst "deb-systemd-helper enable 'nlapi-exporter.service'"
has postinst "deb-systemd-invoke try-restart 'nlapi-exporter.service'"
has prerm "deb-systemd-invoke stop 'nlapi-exporter.service'"
has postrm "deb-systemd-helper purge 'nlapi-exporter.service'"
if cat "$scripts"/* | grep -E "deb-systemd-invoke (start|restart) " >&2; then
  echo "the exporter's package starts its unit" >&2; exit 1
fi
if grep -qF "deb-systemd-invoke stop" "$scripts/preinst" 2>/dev/null; then
  echo "the exporter's package stops its unit before an upgrade (and leaves it stopped)" >&2; exit 1
fi
rm -rf "$scripts"
# The binding imports from the package (its check of the library passes) and lists.
listed=$(LD_LIBRARY_PATH="$libdir" PYTHONPATH="$root/usr/lib/python3/dist-packages" "$sandbox" /usr/bin/python3 -c \
  'import nlapi; print(nlapi.__file__, [i.name for i in nlapi.get_interfaces()])')
[ "$listed" = "$root/usr/lib/python3/dist-packages/nlapi/__init__.py ['lo']" ] ||
  { echo "the packaged Python binding printed: $listed" >&2; exit 1; }
LD_LIBRARY_PATH="$libdir" "$root/usr/bin/nlapi-exporter" --version >/dev/null ||
  { echo "the packaged exporter does not run" >&2; exit 1; }
"$here/../install/consume.sh" "$root/usr" "$libdir" "$sandbox" "$root/work"
echo "the packages unpacked into a scratch root build and run C and C++ consumers and import in Python"
