#!/usr/bin/env python3
"""bench-compare.py - the same benchmarks of several kiv_bench binaries, run in turn
(round 1 of each binary, then round 2 of each, ...) so that a shared host's load weighs on
each alike; prints per benchmark and binary the median wall and CPU time and the store
gets per call (exact, from the store's own counters), with each ratio to the first binary.
Calls that run on a worker thread wait for the thread's start: on a loaded host their wall
time is mostly that wait, and the CPU time and the gets are the steadier figures.

    scripts/bench-compare.py --filter REGEX --rounds 3 NAME=PATH [NAME=PATH ...]
"""
import argparse
import json
import statistics
import subprocess
import sys


def run(path, pattern, min_time):
    out = subprocess.run([path, f"--benchmark_filter={pattern}", f"--benchmark_min_time={min_time}",
                          "--benchmark_format=json"], capture_output=True, text=True, check=False)
    try:
        data = json.loads(out.stdout)
    except json.JSONDecodeError:
        sys.exit(f"{path}: no JSON output\n{out.stderr[-2000:]}")
    unit = {"ns": 1e-3, "us": 1.0, "ms": 1e3}
    result = {}
    for b in data["benchmarks"]:
        if "error_occurred" in b:
            continue
        gets = b.get("gets/call", b.get("gets", float("nan")))
        result[b["name"]] = (b["real_time"] * unit[b["time_unit"]], b["cpu_time"] * unit[b["time_unit"]], gets)
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--filter", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--min-time", default="0.1")
    parser.add_argument("binaries", nargs="+")
    args = parser.parse_args()
    names = [b.split("=", 1)[0] for b in args.binaries]
    paths = [b.split("=", 1)[1] for b in args.binaries]
    times = {n: {} for n in names}
    for _ in range(args.rounds):
        for name, path in zip(names, paths):
            for bench, us in run(path, args.filter, args.min_time).items():
                times[name].setdefault(bench, []).append(us)
    benches = [b for b in times[names[0]] if all(b in times[n] for n in names)]
    others = names[1:]
    print("| benchmark | " + " | ".join(f"wall {n} (us)" for n in names) + " | " +
          " | ".join(f"wall {n}/{names[0]}" for n in others) + " | " +
          " | ".join(f"CPU {n}/{names[0]}" for n in others) + " | " +
          " | ".join(f"gets {n}" for n in names) + " |")
    print("|---" * (1 + 2 * len(names) + 2 * len(others)) + "|")
    for b in benches:
        wall = [statistics.median(t[0] for t in times[n][b]) for n in names]
        cpu = [statistics.median(t[1] for t in times[n][b]) for n in names]
        gets = [times[n][b][0][2] for n in names]
        print(f"| {b} | " + " | ".join(f"{m:.2f}" for m in wall) + " | " +
              " | ".join(f"{m / wall[0]:.2f}x" for m in wall[1:]) + " | " +
              " | ".join(f"{m / cpu[0]:.2f}x" for m in cpu[1:]) + " | " +
              " | ".join(f"{g:.0f}" for g in gets) + " |")


if __name__ == "__main__":
    main()
