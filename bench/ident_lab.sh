#!/usr/bin/env bash
# The recognition service's figures (BENCHMARKS.md), as root:
#   1. from a client's first lease to its recognised display type in the store, in the lab
#      (LAB_EVIDENCE=1): median and 99th percentile, for the clients with DHCP evidence
#      only and for those whose type came from mDNS or SSDP; and from the moment mDNS or
#      SSDP evidence is recorded to the report that uses it. Times from the store's change
#      journal (kivctl watch --json).
#   2. kivident's resident memory with 256 devices in the list, each announcing two mDNS
#      services with TXT records (one zeroconf announcer for all 256 addresses).
#   bench/ident_lab.sh [BUILD]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
work=$(mktemp -d /tmp/kivident-bench.XXXXXX)
cleanup() {
    bash "$root/scripts/lab.sh" stop "$work/lab" 2>/dev/null || true
    bash "$root/tests/ident/mdns_net.sh" stop "$work/net" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

echo "== 1. lease to recognised type, in the lab"
BUILD=$build LAB_EVIDENCE=1 LAB_PREFIX=k22b LAB_WATCH=$work/watch.json bash "$root/scripts/lab.sh" start "$work/lab" \
    >"$work/lab.log" 2>&1
sleep 12
bash "$root/scripts/lab.sh" stop "$work/lab"
/usr/bin/python3 - "$work/watch.json" <<'PY'
import json, statistics, sys
added, typed, evidence, applied = {}, {}, {}, []
for line in open(sys.argv[1]):
    c = json.loads(line)
    mac, t = c["mac"], c["time_us"] / 1000.0
    if c["kind"] == "added":
        added.setdefault(mac, t)
    elif c["table"] == "KivEvidence" and c["field"] in ("MdnsServices", "SsdpManufacturer") and c["new"]:
        evidence.setdefault(mac, []).append(t)
    elif c["table"] == "DeviceIdList" and c["field"] in ("DeviceTypeDPI", "DeviceModel") and c["new"]:
        typed.setdefault(mac, []).append(t)
def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100.0 * (len(values) - 1))))]
dhcp_only, announced = [], []
for mac, t0 in added.items():
    if mac not in typed:
        continue
    (announced if mac in evidence else dhcp_only).append(typed[mac][0] - t0)
    for te in evidence.get(mac, []):
        after = [t for t in typed[mac] if t >= te]
        if after:
            applied.append(after[0] - te)
for name, values in (("DHCP evidence only: lease to type", dhcp_only),
                     ("announcing clients: lease to first type", announced),
                     ("mDNS/SSDP evidence recorded to its report", applied)):
    if values:
        print(f"  {name:45s} n={len(values):3d}  median {statistics.median(values):7.1f} ms  "
              f"p99 {pct(values, 99):7.1f} ms  max {max(values):7.1f} ms")
PY

echo "== 2. kivident's memory with 256 devices announcing"
net=$work/net
bash "$root/tests/ident/mdns_net.sh" start "$net" "k22m$$"
export Q7_STORE_DIR=$work/store
ips=()
for i in $(seq 0 255); do
    ip=10.222.$((1 + i / 250)).$((1 + i % 250))
    ips+=("$ip")
    printf -v mac '02:22:01:00:%02X:%02X' $((i / 256)) $((i % 256))
    "$build/tools/kivctl/kivctl" report signature --mac "$mac" --ip "$ip" --state UP >/dev/null
done
bash "$root/tests/ident/mdns_net.sh" run "$net" env Q7_STORE_DIR="$Q7_STORE_DIR" "$build/tools/kivident/kivident" \
    --rules "$root/tools/kivident/kivident.rules" --local-rules /nonexistent 2>"$work/kivident.log" &
ident_pid=$!
sleep 1
# One announcer for all 256: each address a host with a Cast and an AirPlay service.
cat > "$work/flood.py" <<'PY'
import asyncio, socket, sys
from zeroconf import IPVersion, ServiceInfo
from zeroconf.asyncio import AsyncZeroconf
async def main():
    azc = AsyncZeroconf(interfaces=[sys.argv[2]], ip_version=IPVersion.V4Only)
    infos = []
    for i in range(256):
        ip = "10.222.%d.%d" % (1 + i // 250, 1 + i % 250)
        host = "dev%03d.local." % i
        for kind, txt in (("_googlecast._tcp", {b"md": b"Chromecast", b"fn": b"Room %d" % i}),
                          ("_airplay._tcp", {b"model": b"AppleTV6,2"})):
            infos.append(ServiceInfo(kind + ".local.", "dev%03d.%s.local." % (i, kind), addresses=[socket.inet_aton(ip)],
                                     port=9, properties=txt, server=host))
    tasks = await asyncio.gather(*[azc.async_register_service(i, cooperating_responders=True) for i in infos])
    await asyncio.gather(*tasks)
    print("announcing", len(infos), flush=True)
    await asyncio.Event().wait()
asyncio.run(main())
PY
printf '#!/bin/sh\nexec /usr/bin/python3 %s "$@"\n' "$work/flood.py" > "$work/flood.sh"
chmod +x "$work/flood.sh"
bash "$root/tests/ident/mdns_net.sh" ssdp "$net" flood 2 "$work/flood.sh"
sleep 25
# mdns_net.sh run execs ip netns exec, which execs env, which execs kivident: one PID.
pid=$ident_pid
with_evidence=0
for i in $(seq 0 255); do
    "$build/platform/q7/q7ctl" get KivEvidence "$i" MdnsServices 2>/dev/null | grep -q _tcp && with_evidence=$((with_evidence + 1))
done
echo "  devices with mDNS evidence: $with_evidence of 256"
grep -E "^Vm(RSS|HWM)" "/proc/$pid/status" | sed 's/^/  kivident /'
grep -c "dropped" "$work/kivident.log" | sed 's/^/  notices of dropped announcements: /'
kill -TERM "$ident_pid" 2>/dev/null || true
