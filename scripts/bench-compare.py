#!/usr/bin/env python3
"""bench-compare.py - the same benchmarks of several kiv_bench binaries, run in turn
(round 1 of each binary, then round 2 of each, ...) so that a shared host's load weighs on
each alike; prints the median real time of every benchmark per binary and its ratio to the
first binary.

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
    return {b["name"]: b["real_time"] * {"ns": 1e-3, "us": 1.0, "ms": 1e3}[b["time_unit"]]
            for b in data["benchmarks"] if "error_occurred" not in b}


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
    print("| benchmark | " + " | ".join(f"{n} (us)" for n in names) + " | " +
          " | ".join(f"{n}/{names[0]}" for n in names[1:]) + " |")
    print("|---" * (2 * len(names)) + "|")
    for b in benches:
        med = [statistics.median(times[n][b]) for n in names]
        print(f"| {b} | " + " | ".join(f"{m:.2f}" for m in med) + " | " +
              " | ".join(f"{m / med[0]:.2f}x" for m in med[1:]) + " |")


if __name__ == "__main__":
    main()
