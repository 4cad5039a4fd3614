#!/usr/bin/env bash
# Installs the Debian packages the build needs, only when some are missing.
set -euo pipefail
packages=(cmake ninja-build g++ pkg-config liblmdb-dev nlohmann-json3-dev libcli11-dev
          libgtest-dev libgmock-dev libbenchmark-dev)
packages+=(libmnl-dev)  # presence daemon (rtnetlink)
packages+=(ieee-data)  # MAC vendor names for the producers
packages+=(dnsmasq-base busybox iproute2)  # make lab and the producers' integration test
packages+=(build-essential debhelper dpkg-dev lintian)  # packaging: make deb
packages+=(lmdb-utils)  # mdb_dump and mdb_stat, for looking into a store by hand
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
