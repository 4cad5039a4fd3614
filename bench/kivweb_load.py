#!/usr/bin/python3
"""kivweb under slow clients: a visitor's page and an API read, unloaded and loaded.

Starts kivweb on a fresh demo store (as the tests do: the store goes to a service user
when run as root), logs in, and times the visitor's `GET /` and a logged-in
`GET /api/v1/summary`, each on a new connection:

  1. unloaded: --samples requests of each;
  2. loaded: --streams open event streams and --slow connections that send one header
     byte every --trickle seconds from several loopback addresses (at most 32 per
     address, the server's cap), kept at that number for --seconds (a connection the
     server ends at its head deadline is opened again at once); meanwhile the same
     requests, and the server's resident memory.

Prints the medians, the 95th percentiles, the ratio loaded/unloaded and the largest
resident memory; exits 1 when a loaded median is more than 3x its unloaded one or the
memory reaches 64 MiB.

  bench/kivweb_load.py --kivweb build/tools/kivweb/kivweb --kivctl build/tools/kivctl/kivctl \\
                       --data-dir tools/kivweb/www
"""
import argparse
import json
import os
import re
import selectors
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

PASSWORD = "correct horse battery"
SERVICE_USER = 65534
PER_ADDRESS = 30  # below the server's 32 per address


def as_owner():
    return ["setpriv", f"--reuid={SERVICE_USER}", f"--regid={SERVICE_USER}", "--clear-groups", "--"] \
        if os.geteuid() == 0 else []


def request(port, text, source="127.0.0.1", timeout=10.0):
    """Sends one request on a new connection; returns (status line, whole answer)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0)) as s:
        s.sendall(text.encode())
        answer = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            answer += chunk
    return answer.split(b"\r\n", 1)[0].decode(), answer


def timed(port, text):
    """Milliseconds to the whole answer; None when none came within 10 s."""
    start = time.perf_counter()
    try:
        status, _ = request(port, text)
    except (TimeoutError, ConnectionError):
        return None
    elapsed = (time.perf_counter() - start) * 1000
    if " 200 " not in status:
        raise RuntimeError("answered " + status)
    return elapsed


def get(path, cookie=""):
    extra = f"Cookie: {cookie}\r\n" if cookie else ""
    return f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n{extra}Connection: close\r\n\r\n"


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


class SlowClients:
    """`count` connections that each send a header byte every `trickle` seconds."""

    def __init__(self, port, count, trickle):
        self.port, self.trickle = port, trickle
        self.selector = selectors.DefaultSelector()
        self.sockets = []
        self.reopened = 0
        for i in range(count):
            self.sockets.append(self.open(i))

    def source(self, i):
        return f"127.0.{10 + i // PER_ADDRESS}.{1 + i % PER_ADDRESS}"

    def open(self, i):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=5, source_address=(self.source(i), 0))
        s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")
        s.setblocking(False)
        self.selector.register(s, selectors.EVENT_READ, i)
        return s

    def tick(self):
        """One byte on each; a connection the server ended is opened again."""
        for key, _ in self.selector.select(0):
            i = key.data
            self.selector.unregister(key.fileobj)
            key.fileobj.close()
            self.sockets[i] = self.open(i)
            self.reopened += 1
        for s in self.sockets:
            try:
                s.send(b"a")
            except OSError:
                pass

    def close(self):
        for s in self.sockets:
            s.close()


def summary(samples):
    ordered = sorted(x for x in samples if x is not None)
    if not ordered:
        return float("inf"), float("inf")
    return statistics.median(ordered), ordered[max(0, int(len(ordered) * 0.95) - 1)]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--kivweb", required=True)
    parser.add_argument("--kivctl", required=True)
    parser.add_argument("--data-dir", required=True)
    parser.add_argument("--slow", type=int, default=200)
    parser.add_argument("--streams", type=int, default=8)
    parser.add_argument("--trickle", type=float, default=1.0)
    parser.add_argument("--seconds", type=float, default=25.0)
    parser.add_argument("--samples", type=int, default=100)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="kivweb_load.")
    os.chmod(work, 0o755)
    if os.geteuid() == 0:
        os.chown(work, SERVICE_USER, SERVICE_USER)
    store = os.path.join(work, "store")
    server = None
    try:
        subprocess.run(as_owner() + [args.kivctl, "demo"], env={**os.environ, "Q7_STORE_DIR": store}, check=True,
                       capture_output=True)
        password_file = os.path.join(work, "password")
        subprocess.run([args.kivweb, "--set-password", "--password-file", password_file], input=PASSWORD + "\n",
                       text=True, check=True, capture_output=True)
        server = subprocess.Popen([args.kivweb, "--listen", "127.0.0.1:0", "--store", store, "--data-dir",
                                   args.data_dir, "--password-file", password_file],
                                  stderr=subprocess.PIPE, text=True)
        port = int(re.search(r"127\.0\.0\.1:(\d+)/", server.stderr.readline()).group(1))
        body = json.dumps({"password": PASSWORD})
        _, answer = request(port, "POST /api/v1/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json"
                                  f"\r\nContent-Length: {len(body)}\r\nConnection: close\r\n\r\n{body}")
        cookie = re.search(rb"Set-Cookie: (kivweb_session=[0-9a-f]+)", answer).group(1).decode()
        page, api = get("/"), get("/api/v1/summary", cookie)

        unloaded = {"page": [timed(port, page) for _ in range(args.samples)],
                    "api": [timed(port, api) for _ in range(args.samples)]}
        idle_rss = rss_kib(server.pid)

        streams = []
        for _ in range(args.streams):
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.sendall(get("/api/v1/events", cookie).encode())
            seen = b""
            while b"event: hello" not in seen:
                chunk = s.recv(4096)
                if not chunk:
                    raise RuntimeError("an event stream did not open: " + seen.decode(errors="replace"))
                seen += chunk
            streams.append(s)
        slow = SlowClients(port, args.slow, args.trickle)
        loaded = {"page": [], "api": []}
        largest_rss = rss_kib(server.pid)
        start = time.monotonic()
        next_tick = start
        while time.monotonic() - start < args.seconds:
            if time.monotonic() >= next_tick:
                slow.tick()
                next_tick += args.trickle
                largest_rss = max(largest_rss, rss_kib(server.pid))
            loaded["page"].append(timed(port, page))
            loaded["api"].append(timed(port, api))
            time.sleep(0.02)
        slow.close()
        for s in streams:
            s.close()

        ok = True
        print(f"kivweb under {args.slow} slow connections (a byte every {args.trickle:g} s, kept open for "
              f"{args.seconds:g} s, {slow.reopened} opened again after their head deadline) and "
              f"{args.streams} open event streams")
        print("| request | unloaded median | unloaded p95 | loaded median | loaded p95 | loaded/unloaded | samples |")
        print("|---|---|---|---|---|---|---|")
        for what, label in (("page", "GET / (visitor)"), ("api", "GET /api/v1/summary (logged in)")):
            u_med, u_p95 = summary(unloaded[what])
            l_med, l_p95 = summary(loaded[what])
            ratio = l_med / u_med
            failed = sum(1 for x in unloaded[what] + loaded[what] if x is None)
            ok = ok and ratio <= 3 and failed == 0
            print(f"| {label} | {u_med:.2f} ms | {u_p95:.2f} ms | {l_med:.2f} ms | {l_p95:.2f} ms | {ratio:.2f}x | "
                  f"{len(unloaded[what])} / {len(loaded[what])}" + (f", {failed} timed out (10 s)" if failed else "") +
                  " |")
        print(f"resident memory: {idle_rss / 1024:.1f} MiB unloaded, at most {largest_rss / 1024:.1f} MiB loaded")
        ok = ok and largest_rss < 64 * 1024
        print("goal (loaded medians within 3x, memory under 64 MiB):", "met" if ok else "NOT met")
        return 0 if ok else 1
    finally:
        if server:
            server.terminate()
            try:
                server.wait(10)
            except subprocess.TimeoutExpired:
                server.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
