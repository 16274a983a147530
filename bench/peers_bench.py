#!/usr/bin/env python3
"""sinusfit from Python against its peers on mid-sized signals, at the default thread count:
sinusfit.sinusfit at N = 1e5 against a numba prange loop of the same sum, and a 101-frequency
scan over 40,000 samples with sinusfit.fit against scipy.signal.zoom_fft for the same
frequencies (with how closely the amplitudes agree).

  cmake --build build --target sinusfit_python
  PYTHONPATH=build/python /usr/bin/python3 bench/peers_bench.py [--rounds R]

Each side is timed as the fastest call of R rounds, the rounds interleaving the sides so that a
busy moment of a shared machine spoils one round only. numba (Debian's python3-numba) and scipy
(python3-scipy) are optional: a side whose package does not import is "not measured". The goals
hold on a machine with 8 or more cores; on fewer the lines are informative.
"""

import argparse
import math
import os
import sys
import time
import timeit
import warnings

import numpy as np

import sinusfit

N = 100_000  # the numba comparison
SCAN_N = 40_000  # the scan: samples, rate (1 s of signal) and 101 frequencies
SCAN_RATE = 40_000.0
SCAN_FREQ = (45.0, 55.0, 101)
AGREEMENT = 1e-9  # the largest amplitude difference, relative to the largest amplitude
ENOUGH_CORES = 8


def best(fn, rounds, repeat=5):
    """Fastest time of one call over `rounds` x `repeat` timed loops, in seconds."""
    timer = timeit.Timer(fn)
    number, _ = timer.autorange()
    number = max(1, number)
    return min(min(timer.repeat(repeat=repeat, number=number)) / number for _ in range(rounds))


def signal(n):
    # As bench/sinusfit_bench.cpp makes it: 7 periods, a third harmonic.
    s = np.arange(float(n))
    w = 2 * np.pi * 7 / n
    return 1.5 * np.cos(w * s + 0.6) + 0.25 * np.cos(3 * w * s), s, w


def numba_fit():
    """The same sum as sinusfit's, A and phi from it, as a numba prange loop (parallel, no
    fastmath); None without numba."""
    try:
        import numba
    except ImportError:
        return None, None

    @numba.njit(parallel=True, fastmath=False, cache=False)
    def product_sum(t, s, w):
        re = 0.0
        im = 0.0
        for k in numba.prange(t.size):
            phase = w * s[k]
            re += t[k] * math.cos(phase)
            im -= t[k] * math.sin(phase)
        return re, im

    def fit(t, s, w):
        re, im = product_sum(t, s, w)
        return 2 * math.hypot(re, im) / t.size, math.atan2(im, re)

    return fit, numba


def zoom():
    try:
        from scipy import signal as scipy_signal
        import scipy
    except ImportError:
        return None, None
    return scipy_signal.zoom_fft, scipy


def verdict(met, informative):
    text = "MET" if met else "NOT MET"
    return text + " (informative)" if informative else text


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    warnings.simplefilter("ignore", sinusfit.ModuleWarning)
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    informative = cores < ENOUGH_CORES
    print(f"sinusfit against its peers from Python {sys.version.split()[0]}, {cores} cores"
          + (f" (fewer than {ENOUGH_CORES}: the lines are informative)" if informative else "")
          + f", fastest call of {args.rounds} rounds")
    goals = []

    # sinusfit.sinusfit against a numba loop at N = 1e5.
    t, s, w = signal(N)
    fit, numba = numba_fit()
    if fit is None:
        print(f"  N = {N:.0e}: numba prange loop not measured (numba does not import)")
        goals.append(("NOT MEASURED", "sinusfit.sinusfit at N = 1e5 at most a numba prange "
                      "loop's time"))
    else:
        A, phi = fit(t, s, w)  # compiled here, not timed
        ours_A = float(np.asarray(sinusfit.sinusfit(t, s, w)[0]))
        mine = theirs = math.inf
        for _ in range(args.rounds):
            mine = min(mine, best(lambda: sinusfit.sinusfit(t, s, w), 1))
            time.sleep(0.05)  # the other side's threads stop spinning
            theirs = min(theirs, best(lambda: fit(t, s, w), 1))
            time.sleep(0.05)
        ratio = mine / theirs
        print(f"  N = {N:.0e}: sinusfit.sinusfit {mine * 1e6:.1f} us, numba {numba.__version__} "
              f"prange loop (parallel, no fastmath, {numba.config.NUMBA_NUM_THREADS} threads) "
              f"{theirs * 1e6:.1f} us: {ratio:.2f}x (A {ours_A:.15f} against {A:.15f})")
        goals.append((verdict(ratio <= 1, informative), "sinusfit.sinusfit at N = 1e5 at most "
                      f"a numba prange loop's time ({ratio:.2f}x)"))

    # A scan of 101 frequencies over 40,000 samples against zoom_fft.
    k = np.arange(SCAN_N)
    x = 1.5 * np.cos(2 * np.pi * 50 * k / SCAN_RATE + 0.6) + 0.25 * np.cos(
        2 * np.pi * 120 * k / SCAN_RATE)
    f1, f2, m = SCAN_FREQ
    freqs = np.linspace(f1, f2, m)
    zoom_fft, scipy = zoom()
    if zoom_fft is None:
        print("  scan: scipy.signal.zoom_fft not measured (scipy does not import)")
        goals.append(("NOT MEASURED", "a 101-frequency scan over 40,000 samples with "
                      "sinusfit.fit at most 0.5x scipy's zoom_fft"))
        return report(goals)
    A, _ = sinusfit.fit(x, SCAN_RATE, freqs)
    Z = zoom_fft(x, [f1, f2], m=m, fs=SCAN_RATE, endpoint=True)
    theirs_A = 2 * np.abs(Z) / SCAN_N
    difference = float(np.max(np.abs(A - theirs_A)) / np.max(theirs_A))
    mine = theirs = math.inf
    for _ in range(args.rounds):
        mine = min(mine, best(lambda: sinusfit.fit(x, SCAN_RATE, freqs), 1))
        theirs = min(theirs, best(lambda: zoom_fft(x, [f1, f2], m=m, fs=SCAN_RATE,
                                                   endpoint=True), 1))
    ratio = mine / theirs
    print(f"  scan of {m} frequencies ({f1:g} to {f2:g} Hz) over {SCAN_N} samples: sinusfit.fit "
          f"{mine * 1e3:.3f} ms, scipy {scipy.__version__} zoom_fft {theirs * 1e3:.3f} ms: "
          f"{ratio:.2f}x; amplitudes agree to {difference:.1e} of the largest")
    goals.append((verdict(ratio <= 0.5 and difference <= AGREEMENT, informative),
                  "a 101-frequency scan over 40,000 samples with sinusfit.fit at most 0.5x "
                  f"scipy's zoom_fft ({ratio:.2f}x), agreeing to {AGREEMENT:g} relative amplitude "
                  f"({difference:.1e})"))
    report(goals)


def report(goals):
    print()
    for met, text in goals:
        print("%-12s %s" % (met, text))


if __name__ == "__main__":
    main()
