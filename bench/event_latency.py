#!/usr/bin/python3
"""From a change in the store to its household event on `kivctl watch --events` output.

A fresh store (tmpfs when TMPDIR says so), the history service (kivhistory) following it,
and one `kivctl watch --events --json` reading its events. Each round makes one change
with kivctl and times from the change's commit (its time in the store's change journal,
as `kivctl watch --json` prints it) to the moment the event's line reached this script:
  new      a device never seen before reports its first signature
  offline  a known device's state set to DOWN
  online   the same device's state set to UP again
Before the rounds, FILL devices are reported (default 150), so the history's reads carry a
household's size; keep it below the library's collection threshold, where a device set
DOWN is collected at once (its "offline" then comes as "removed"). The floor: the same
state change on `kivctl watch --json` (the store's change journal straight to a reader,
without the history service between). Prints the median, 99th percentile and worst of
each, and the time of `kivctl --version` (a process start).

  bench/event_latency.py --build build [--rounds 100] [--fill 200]
"""
import argparse
import json
import os
import queue
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, int(len(ordered) * share + 0.999) - 1))]


def summary(values):
    return (f"median {statistics.median(values):7.2f} ms  p99 {percentile(values, 0.99):7.2f} ms  "
            f"max {max(values):7.2f} ms  (n={len(values)})")


class Watch:
    """`kivctl watch --json` (with --events: the household's events), each line stamped by
    a thread of its own the moment it arrives, so two watches are timed alike."""

    def __init__(self, kivctl, env, events=True):
        words = [kivctl, "watch", "--json"] + (["--events"] if events else [])
        self.process = subprocess.Popen(words, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        banner = self.process.stderr.readline().decode()
        if "kivctl: watching" not in banner:
            raise RuntimeError(" ".join(words[1:]) + " did not start: " + banner)
        self.lines = queue.Queue()
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        for line in self.process.stdout:
            self.lines.put((time.time(), json.loads(line)))

    def until(self, wanted, what, timeout_s=10):
        """The arrival time (wall clock, as the store stamps its commits) and the item of the
        first line that `wanted` accepts."""
        end = time.monotonic() + timeout_s
        seen = []
        while True:
            try:
                arrived, item = self.lines.get(timeout=max(0, end - time.monotonic()))
            except queue.Empty:
                raise RuntimeError(f"no {what} within {timeout_s} s; saw {seen}")
            if wanted(item):
                return arrived, item
            seen.append(f"{item['kind']} {item['mac']}")

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--rounds", type=int, default=100)
    parser.add_argument("--fill", type=int, default=150)
    args = parser.parse_args()
    kivctl = os.path.join(args.build, "tools/kivctl/kivctl")
    kivhistory = os.path.join(args.build, "tools/kivhistory/kivhistory")
    for program in (kivctl, kivhistory):
        if not os.access(program, os.X_OK):
            print(f"skipped: {program} is not built")
            return 77

    work = tempfile.mkdtemp(prefix="event_latency.")
    env = {**os.environ, "Q7_STORE_DIR": os.path.join(work, "store")}
    service = watch = changes = None
    try:
        def run(*words):
            subprocess.run([kivctl, "-q", *words], env=env, check=True)

        for i in range(args.fill):
            run("report", "signature", "--mac", f"00:16:3E:01:{i // 256:02X}:{i % 256:02X}", "--ip",
                f"10.26.1.{i % 250 + 2}", "--state", "UP", "--dhcp-hostname", f"filler-{i}")
        service = subprocess.Popen([kivhistory], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=open(os.path.join(work, "kivhistory.log"), "w"))
        time.sleep(1)  # its first reading of the list
        watch = Watch(kivctl, env)
        changes = Watch(kivctl, env, events=False)  # the store's own change feed: the floor

        floor = []
        for _ in range(20):
            start = time.monotonic()
            subprocess.run([kivctl, "--version"], stdout=subprocess.DEVNULL, check=True)
            floor.append((time.monotonic() - start) * 1000)

        figures = {"new": [], "offline": [], "online": [], "floor": []}
        returned = {"new": [], "offline": [], "online": [], "floor": []}

        missed = []

        def step(kind, mac, change_kind, value, done, wait_s=10):
            """The event's and the change's latency from the change's commit, and from the
            moment the writer (kivctl) returned, `done`. An event that does not come is
            counted as missed (the history service saw no such transition)."""
            seen, change = changes.until(lambda c: c["kind"] == change_kind and c["mac"] == mac and c["new"] == value,
                                         f"{change_kind} {value} of {mac}")
            committed = change["time_us"] / 1e6
            try:
                arrived, _ = watch.until(lambda e: e["kind"] == kind and e["mac"] == mac, f"{kind} {mac}", wait_s)
            except RuntimeError as failure:
                missed.append(str(failure))
                return
            figures[kind].append((arrived - committed) * 1000)
            figures["floor"].append((seen - committed) * 1000)
            returned[kind].append((arrived - done) * 1000)
            returned["floor"].append((seen - done) * 1000)

        for i in range(args.rounds):
            mac = f"00:16:3E:02:{i // 256:02X}:{i % 256:02X}"
            run("report", "signature", "--mac", mac, "--ip", f"10.26.2.{i % 250 + 2}", "--state", "UP",
                "--dhcp-hostname", f"round-{i}")
            step("new", mac, "added", mac, time.time())
            # Its first "online" may follow the "new" (a device read while its report was
            # still being written); the state changes start once it came.
            try:
                watch.until(lambda e: e["kind"] == "online" and e["mac"] == mac, "online", 2)
            except RuntimeError:
                pass
            for state, kind in (("DOWN", "offline"), ("UP", "online")):
                run("set", mac, "Devicestate", state)
                step(kind, mac, "state", state, time.time())
            # Free its slot again, so any number of rounds fits in 256 slots.
            run("set", mac, "Devicestate", "DOWN")
            run("remove", mac)
        print("from the change's commit:")
        for kind, values in figures.items():
            print(f"  {kind:8s} {summary(values)}")
        print("from the writer's return (kivctl exited):")
        for kind, values in returned.items():
            print(f"  {kind:8s} {summary(values)}")
        print(f"start    kivctl --version: {summary(floor)}")
        print(f"missed   {len(missed)} of {3 * args.rounds} events" + "".join("\n  " + m for m in missed[:5]))
        return 0
    except RuntimeError as failure:
        print(f"failed: {failure}")
        with open(os.path.join(work, "kivhistory.log")) as log:
            print("kivhistory said:\n" + "".join(log.readlines()[-12:]))
        return 1
    finally:
        for follower in (watch, changes):
            if follower:
                follower.stop()
        if service:
            service.terminate()
            try:
                service.wait(10)
            except subprocess.TimeoutExpired:
                service.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
