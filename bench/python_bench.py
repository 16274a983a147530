#!/usr/bin/env python3
"""What a call costs from Python: sinusfit through the package against the same call from the C++
host (build/bin/sinusfit_bench) and numpy's one-liner, at N = 8 (the fixed cost) and N = 1e6.

  cmake --build build --target python_bench
  PYTHONPATH=build/python /usr/bin/python3 bench/python_bench.py --cxx-bench build/bin/sinusfit_bench [--cpu N]

--cpu pins this process and the C++ benchmark to one processor (default: the last one; -1 for
none).
"""

import argparse
import json
import os
import subprocess
import sys
import timeit
import warnings

import numpy as np

import sinusfit


def signal(n):
    # As bench/sinusfit_bench.cpp makes it: 7 periods, a third harmonic.
    s = np.arange(float(n))
    w = 2 * np.pi * 7 / n
    return 1.5 * np.cos(w * s + 0.6) + 0.25 * np.cos(3 * w * s), s, w


def one_liner(t, s, w):
    C = np.sum(t * np.exp(-1j * w * s))
    return 2 * abs(C) / t.size, np.arctan2(C.imag, C.real)


def best(fn, repeat):
    """Fastest time of one call, in microseconds, over `repeat` timed loops."""
    timer = timeit.Timer(fn)
    number, _ = timer.autorange()
    number = max(1, number)
    return min(timer.repeat(repeat=repeat, number=number)) / number * 1e6


def cxx(binary, cpu, lengths):
    wanted = "|".join(f"sinusfit/fused/{n}" for n in lengths)
    cmd = [binary, f"--benchmark_filter=^({wanted})$", "--benchmark_format=json",
           "--benchmark_repetitions=5", "--benchmark_report_aggregates_only=true"]
    if cpu is not None:
        cmd = ["taskset", "-c", str(cpu)] + cmd
    out = json.loads(subprocess.run(cmd, check=True, capture_output=True, text=True).stdout)
    times = {}
    for b in out["benchmarks"]:
        if b.get("aggregate_name") == "median":
            n = int(b["run_name"].rsplit("/", 1)[1])
            scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3}[b["time_unit"]]
            times[n] = b["real_time"] * scale
    return times


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cxx-bench", help="build/bin/sinusfit_bench, for the C++ host's row")
    parser.add_argument("--cpu", type=int, default=os.cpu_count() - 1,
                        help="processor to pin to (-1: none, so the runtime may use its threads)")
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--rounds", type=int, default=3,
                        help="the whole measurement this many times, keeping the fastest of each")
    args = parser.parse_args()
    if args.cpu < 0:
        args.cpu = None
    if args.cpu is not None and hasattr(os, "sched_setaffinity"):
        os.sched_setaffinity(0, {args.cpu})
    warnings.simplefilter("ignore", sinusfit.ModuleWarning)
    lengths = [8, 1_000_000]
    signals = {n: signal(n) for n in lengths}
    py, npy, host = {}, {}, {}
    # Rounds interleave the three, so that a busy moment of a shared machine spoils one round only.
    for _ in range(args.rounds):
        cxx_times = cxx(args.cxx_bench, args.cpu, lengths) if args.cxx_bench else {}
        for n, (t, s, w) in signals.items():
            repeat = args.repeat if n < 100_000 else 5
            py[n] = min(py.get(n, np.inf), best(lambda: sinusfit.sinusfit(t, s, w), repeat))
            npy[n] = min(npy.get(n, np.inf), best(lambda: one_liner(t, s, w), repeat))
            host[n] = min(host.get(n, np.inf), cxx_times.get(n, np.nan))
    print(f"sinusfit, one call, fastest of {args.rounds} rounds of {args.repeat} (us); "
          f"Python {sys.version.split()[0]}, numpy {np.__version__}, cpu {args.cpu}")
    print(f"{'N':>9} {'python':>10} {'C++ host':>10} {'numpy':>10} | "
          f"{'python-C++':>10} {'numpy/python':>12} {'numpy/C++':>10}")
    for n in lengths:
        c = host[n]
        print(f"{n:>9} {py[n]:>10.3f} {c:>10.3f} {npy[n]:>10.3f} | {py[n] - c:>10.3f} "
              f"{npy[n] / py[n]:>12.1f} {npy[n] / c:>10.1f}")
    rows = np.ascontiguousarray(np.tile(signal(8)[0], (1000, 1)))
    per = best(lambda: sinusfit.fit(rows, 8.0, 7.0), 5) / 1000
    print(f"fit over 1000 channels of 8 samples: {per:.3f} us per channel")


if __name__ == "__main__":
    main()
