#!/usr/bin/env bash
# Installs the Debian packages the build needs, only when some are missing.
#   install-deps.sh          the host build
#   install-deps.sh armhf    also the 32-bit ARM cross build (make test-armhf)
#   install-deps.sh fuzz     also clang for the fuzz targets (make fuzz)
set -euo pipefail
packages=(cmake ninja-build g++ pkg-config liblmdb-dev nlohmann-json3-dev libcli11-dev
          libgtest-dev libgmock-dev libbenchmark-dev)
packages+=(libmnl-dev)  # presence daemon, kivguard (rtnetlink)
packages+=(libnftables-dev nftables libcap-ng-dev libnl-genl-3-dev)  # kivguard: firewall, capability, Wi-Fi
packages+=(ieee-data)  # MAC vendor names for the producers
packages+=(dnsmasq-base busybox iproute2)  # make lab and the producers' integration test
packages+=(iw hostapd wpasupplicant kmod)  # kivguard's Wi-Fi lab on simulated radios (mac80211_hwsim)
packages+=(build-essential debhelper dpkg-dev lintian)  # packaging: make deb
packages+=(zlib1g-dev)  # the store: snapshot checksums (CRC-32)
packages+=(libmicrohttpd-dev libsodium-dev)  # kivweb: HTTP(S) server (GnuTLS), password hashing
packages+=(libcpp-httplib-dev libssl-dev zlib1g-dev libbrotli-dev)  # kivweb's tests and benchmarks: HTTP(S) client
packages+=(chromium chromium-driver python3-selenium openssl)  # kivweb: browser tests, test certificate
packages+=(help2man)  # the tools' man pages, made from their --help
packages+=(lmdb-utils)  # mdb_dump and mdb_stat, for looking into a store by hand
packages+=(libmosquitto-dev mosquitto mosquitto-clients)  # kivmqtt: MQTT client; broker and clients for its tests
packages+=(clang-format)  # the format check of changed lines (scripts/check-format.sh)
packages+=(python3)  # the layout check (tests/layout/), on the host also in a cross build
packages+=(libglib2.0-dev libavahi-client-dev libavahi-glib-dev libgssdp-1.6-dev libsoup-3.0-dev libxml2-dev)  # kivident: mDNS, SSDP, descriptions
packages+=(avahi-daemon avahi-utils dbus-daemon python3-zeroconf)  # kivident's tests and the lab: real mDNS

# ---- armhf cross build (make test-armhf)
# The cross compiler and the emulator run on the host; every library the build links comes
# as its armhf build from Debian's multiarch packages. Header-only libraries (nlohmann-json,
# CLI11) serve from the host. When you add a -dev package the build links to `packages`
# above, add it here too on a line of its own, e.g.  armhf_packages+=(libmnl-dev)  # presence
cross_packages=(g++-arm-linux-gnueabihf qemu-user)
armhf_packages=(liblmdb-dev libgtest-dev libgmock-dev libbenchmark-dev)
armhf_packages+=(libmnl-dev)  # presence daemon, kivguard (rtnetlink)
armhf_packages+=(zlib1g-dev)  # the store: snapshot checksums
armhf_packages+=(libnftables-dev libcap-ng-dev libnl-genl-3-dev)  # kivguard
armhf_packages+=(libmicrohttpd-dev libsodium-dev)  # kivweb
armhf_packages+=(libcpp-httplib-dev libssl-dev zlib1g-dev libbrotli-dev)  # kivweb's tests and benchmarks (client)
armhf_packages+=(libmosquitto-dev)  # kivmqtt
armhf_packages+=(libglib2.0-dev libavahi-client-dev libavahi-glib-dev)  # kivident (mDNS)
# No libgssdp-1.6-dev or libsoup-3.0-dev here: Debian 12's armhf builds of them pull in the
# armhf gobject-introspection, which cannot be installed beside the host's; the cross build
# of kivident leaves SSDP out (tools/kivident/CMakeLists.txt).
# ---- end of the armhf section

# ---- fuzz targets (make fuzz): clang with its libFuzzer and sanitizer runtimes
fuzz_packages=(clang libclang-rt-14-dev)

want_armhf=0
[ "${1:-}" = armhf ] && want_armhf=1
[ "${1:-}" = fuzz ] && packages+=("${fuzz_packages[@]}")

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

missing=()
for p in "${packages[@]}"; do installed "$p" || missing+=("$p"); done
if [ $want_armhf -eq 1 ]; then
  for p in "${cross_packages[@]}"; do installed "$p" || missing+=("$p"); done
  for p in "${armhf_packages[@]}"; do installed "$p:armhf" || missing+=("$p:armhf"); done
fi
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
apt_get() { $sudo apt-get -o DPkg::Lock::Timeout=600 "$@"; }
if [ $want_armhf -eq 1 ] && ! dpkg --print-foreign-architectures | grep -qx armhf; then
  $sudo dpkg --add-architecture armhf
fi
apt_get update -qq
DEBIAN_FRONTEND=noninteractive apt_get install -y -qq --no-install-recommends "${missing[@]}"
