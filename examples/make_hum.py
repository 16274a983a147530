#!/usr/bin/env python3
"""Writes hum.txt: one second of mains hum sampled at 1 kHz, one sample per line.

The signal is a 50 Hz tone of amplitude 1.5 and phase 0.6 rad, a third harmonic (150 Hz,
amplitude 0.3) and Gaussian noise (standard deviation 0.05, fixed seed). Sample k is taken
at position k, so the tone advances 2*pi*50/1000 rad per sample and the 1000 samples hold
exactly 50 periods of it.
"""
import argparse
import math
import random

RATE = 1000  # samples per second
HUM = 50  # Hz
AMPLITUDE = 1.5
PHASE = 0.6  # rad
HARMONIC_AMPLITUDE = 0.3
NOISE = 0.05


def write(path):
    rng = random.Random(50)
    w = 2 * math.pi * HUM / RATE
    with open(path, "w") as out:
        out.write("# %d Hz hum, amplitude %g, phase %g rad, at %d samples/s\n"
                  % (HUM, AMPLITUDE, PHASE, RATE))
        out.write("# third harmonic %g, noise sigma %g; made by make_hum.py\n"
                  % (HARMONIC_AMPLITUDE, NOISE))
        for k in range(RATE):
            x = (AMPLITUDE * math.cos(w * k + PHASE)
                 + HARMONIC_AMPLITUDE * math.cos(3 * w * k + 1.0)
                 + rng.gauss(0, NOISE))
            out.write("%.6f\n" % x)


def main():
    parser = argparse.ArgumentParser(
        description="Write one second of 50 Hz mains hum (amplitude 1.5, phase 0.6 rad, "
                    "a third harmonic and noise) sampled at 1 kHz, one sample per line.")
    parser.add_argument("path", nargs="?", default="hum.txt",
                        help="the file to write (default: hum.txt)")
    write(parser.parse_args().path)


if __name__ == "__main__":
    main()
