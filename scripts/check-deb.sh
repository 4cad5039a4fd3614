#!/usr/bin/env bash
# Tries the packages `make deb` built without installing them on this machine: unpacks each
# into one fresh root (dpkg -x), checks what each package holds and needs, then builds the
# example service against the unpacked tree with pkg-config and with CMake and runs it
# (tests/install/check_install.sh).  Usage: scripts/check-deb.sh [DEB_DIR, default build-deb]
set -euo pipefail
cd "$(dirname "$0")/.."
debs=${1:-build-deb}
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)

# package   a path it must hold                              a dependency it must declare
checks=(
  "libkivlib1    usr/lib/$multiarch/libkivlib.so.1           libq7lib1"
  "libkivlib1    usr/lib/$multiarch/libkivlib.so.1           libgwlog1"
  "libq7lib1     usr/lib/$multiarch/libq7lib.so.1            liblmdb0"
  "libq7lib1     usr/share/q7lib/q7schema.json               libc6"
  "libgwlog1     usr/lib/$multiarch/libgwlog.so.1            libc6"
  "libkivlib-dev usr/lib/$multiarch/pkgconfig/kivlib.pc      libkivlib1"
  "libkivlib-dev usr/lib/$multiarch/cmake/kivlib             libq7lib1"
  "kivlib-tools  usr/bin/kivctl                              libkivlib1"
)
for check in "${checks[@]}"; do
    read -r package path dependency <<<"$check"
    deb=$(ls "$debs/${package}"_*.deb) || fail "no $package package in $debs"
    grep -q " ./$path\(/\| ->\|$\)" <<<"$(dpkg-deb -c "$deb")" || fail "$package does not hold $path"
    grep -qw "$dependency" <<<"$(dpkg-deb -f "$deb" Depends)" || fail "$package does not depend on $dependency"
done
# No library in the tools package, no library development file outside the -dev package.
if grep -E '\.so(\.[0-9.]*)?( |$)|/include/|\.pc$' <<<"$(dpkg-deb -c "$debs"/kivlib-tools_*.deb)"; then
    fail "kivlib-tools holds library files"
fi

for deb in "$debs"/*.deb; do
    case $deb in *-dbgsym_*) continue ;; esac
    dpkg -x "$deb" "$root"
done
bash tests/install/check_install.sh tree "$root/usr" "lib/$multiarch" cc
