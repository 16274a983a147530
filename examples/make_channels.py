#!/usr/bin/env python3
"""Writes sig.csv: ten seconds of three-phase mains hum recorded at 1 kHz, as a logger or a
spreadsheet would export it.

A header line names the columns: t (the time in seconds) and one column per phase, L1, L2
and L3. Each phase is a 50 Hz tone, 120 degrees after the one before, with its own
amplitude, a third harmonic and Gaussian noise (fixed seed, so the file is always the same).
Sample k is taken at position k, so the tone advances 2*pi*50/1000 rad per sample and the
10000 samples hold exactly 500 periods of it.
"""
import argparse
import math
import random

RATE = 1000  # samples per second
SECONDS = 10
HUM = 50  # Hz
PHASES = [  # (name, amplitude, phase in rad)
    ("L1", 1.5, 0.6),
    ("L2", 1.2, 0.6 - 2 * math.pi / 3),
    ("L3", 0.9, 0.6 + 2 * math.pi / 3),
]
HARMONIC_AMPLITUDE = 0.2
NOISE = 0.05


def write(path):
    rng = random.Random(50)
    w = 2 * math.pi * HUM / RATE
    with open(path, "w", newline="") as out:
        out.write("t," + ",".join(name for name, _, _ in PHASES) + "\n")
        for k in range(RATE * SECONDS):
            row = ["%.3f" % (k / RATE)]
            for _, amplitude, phase in PHASES:
                x = (amplitude * math.cos(w * k + phase)
                     + HARMONIC_AMPLITUDE * math.cos(3 * (w * k + phase))
                     + rng.gauss(0, NOISE))
                row.append("%.6f" % x)
            out.write(",".join(row) + "\n")


def main():
    parser = argparse.ArgumentParser(
        description="Write ten seconds of three-phase 50 Hz hum sampled at 1 kHz as a CSV "
                    "file with a header: t, L1, L2, L3 (amplitudes 1.5, 1.2, 0.9; phases "
                    "0.6 rad and 120 degrees apart).")
    parser.add_argument("path", nargs="?", default="sig.csv",
                        help="the file to write (default: sig.csv)")
    write(parser.parse_args().path)


if __name__ == "__main__":
    main()
