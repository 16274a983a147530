#!/usr/bin/env python3
"""The sinusfit command on a 2e8-sample signal, block by block, against loading the whole
array and one sinusfit.fit, side by side: wall time and peak resident memory of each process.

Usage: PYTHONPATH=build/python /usr/bin/python3 bench/cli_bench.py [--samples N] [--dir DIR]
       [--repeat K] [--command build/bin/sinusfit]
The files (1.6 GB of float64 .npy and a 16-bit WAV of the same length) are written into DIR
(a temporary folder by default) and removed at the end. Nothing is asserted: the figures are
printed.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

WHOLE_NPY = """
import sys, numpy as np, sinusfit
x = np.load(sys.argv[1])
print(sinusfit.fit(x, 1e6, 50.0))
"""
WHOLE_WAV = """
import sys, soundfile, sinusfit
x = soundfile.read(sys.argv[1], dtype="int16")[0]
print(sinusfit.fit(x, 48000.0, 1000.0))
"""


def measure(args):
    """Wall time (s) and peak resident size (MiB) of one run of args."""
    t = time.perf_counter()
    p = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    elapsed = time.perf_counter() - t
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"failed: {' '.join(args)}")
    return elapsed, usage.ru_maxrss / 1024


def write_files(d, n):
    npy, wav = os.path.join(d, "big.npy"), os.path.join(d, "big.wav")
    code = f"""
import numpy as np, soundfile
n, step = {n}, 1 << 22
out = np.lib.format.open_memmap({npy!r}, mode="w+", dtype=np.float64, shape=(n,))
with soundfile.SoundFile({wav!r}, "w", 48000, 1, "PCM_16") as w:
    for k0 in range(0, n, step):
        k = np.arange(k0, min(k0 + step, n))
        out[k0:k0 + k.size] = 1.5 * np.cos(2 * np.pi * 50 * k / 1e6 + 0.6)
        w.write(np.round(12000 * np.cos(2 * np.pi * 1000 * k / 48000 + 0.3)).astype(np.int16))
out.flush()
"""
    # A process of its own, so that this one's peak (inherited by its children) stays small.
    subprocess.run([sys.executable, "-c", code], check=True)
    return npy, wav


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--samples", type=int, default=200_000_000)
    ap.add_argument("--dir")
    ap.add_argument("--repeat", type=int, default=3)
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--command", default=os.path.join(here, "..", "build", "bin", "sinusfit"))
    a = ap.parse_args()
    d = tempfile.mkdtemp(dir=a.dir, prefix="sinusfit-bench-")
    try:
        npy, wav = write_files(d, a.samples)
        py = sys.executable
        cases = [
            ("npy", [a.command, "--freq", "50", "--rate", "1e6", "--warnings", "off", npy],
             [py, "-c", WHOLE_NPY, npy]),
            ("wav", [a.command, "--freq", "1000", "--warnings", "off", wav],
             [py, "-c", WHOLE_WAV, wav]),
        ]
        print(f"{a.samples:.3g} samples, {a.repeat} runs each, alternated (median time, max peak)")
        for name, cli, whole in cases:
            measure(cli)  # the file into the page cache
            runs = {"cli": [], "whole": []}
            for _ in range(a.repeat):
                runs["cli"].append(measure(cli))
                runs["whole"].append(measure(whole))
            t_cli = statistics.median(r[0] for r in runs["cli"])
            t_whole = statistics.median(r[0] for r in runs["whole"])
            m_cli = max(r[1] for r in runs["cli"])
            m_whole = max(r[1] for r in runs["whole"])
            print(f"{name}: sinusfit command {t_cli:7.2f} s {m_cli:8.1f} MiB | whole array + "
                  f"sinusfit.fit {t_whole:7.2f} s {m_whole:8.1f} MiB | time ratio {t_cli / t_whole:.2f}x")
    finally:
        shutil.rmtree(d)


if __name__ == "__main__":
    main()
