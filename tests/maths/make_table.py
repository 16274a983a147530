#!/usr/bin/env python3
"""Writes the maths accuracy table (table.txt): arguments and the correctly rounded results of
sin, cos, exp, atan2 and hypot, computed with python3-mpmath at 1,400 bits (enough to reduce
the largest doubles exactly). Inputs are pseudo-random over many magnitudes, with the
neighbours of multiples of pi/2 where the reduction loses most, the hardest known case of the
reduction, the ends of exp's range and subnormal results.

  tests/maths/make_table.py > tests/maths/table.txt
"""
import math
import random
import struct
from fractions import Fraction

import mpmath

mpmath.mp.prec = 1400


def bits(x):
    return "%016x" % struct.unpack("<Q", struct.pack("<d", x))[0]


def rounded(value):
    """The double nearest to an mpf (ties to even), through an exact Fraction."""
    if mpmath.isinf(value):
        return math.copysign(math.inf, value)
    if value == 0:
        return 0.0
    sign, man, exp, _ = value._mpf_
    man = -man if sign else man
    q = Fraction(man * 2 ** exp) if exp >= 0 else Fraction(man, 2 ** -exp)
    try:
        return float(q)
    except OverflowError:
        return math.inf if q > 0 else -math.inf


def m(x):
    return mpmath.mpf(x)


rng = random.Random(20261223)
rows = []


def trig(x):
    rows.append("trig %s %s %s" % (bits(x), bits(rounded(mpmath.sin(m(x)))),
                                   bits(rounded(mpmath.cos(m(x))))))


for lo, hi in ((-1, 1), (-10, 10), (-100, 100), (-1e4, 1e4), (-1e6, 1e6), (1e6, 1.2e8),
               (1e8, 1e9), (1e9, 1e22)):
    for _ in range(220):
        trig(rng.uniform(lo, hi))
for i in range(200):  # up to the largest doubles
    x = math.ldexp(rng.uniform(0.5, 1), rng.randint(70, 1023))
    trig(-x if i % 2 else x)
half_pi = math.pi / 2
for i in range(300):  # next to k * pi/2, on both sides of the switch to the exact reduction
    k = math.floor(rng.uniform(1, (1e3, 1e6, 1.1e8)[i % 3]))
    x = k * half_pi
    if i % 3 == 1:
        x = math.nextafter(x, 0)
    if i % 3 == 2:
        x = math.nextafter(x, math.inf)
    trig(x)
for x in (6381956970095103 * 2.0 ** 797, 5.0e-324, 1e-300, 2.0 ** -27, 1.5 * 2.0 ** 26,
          math.nextafter(1.5 * 2.0 ** 26, 0),
          1.0066e8, 1e308, 1.7976931348623157e308):
    trig(x)
    trig(-x)
# Below 3215 and 3294197 (n < 2^11 and n < 2^21) the reduction is a shorter one: the doubles
# closest to k * pi/2 in each range (k = 29 is the closest of all below 1.5 * 2^26, and its
# doubles the next; 204551 below 2^21; 9206271 and its doubles above), with their neighbours,
# and both sides of where each shorter one ends.
closest = [rounded(mpmath.mpf(k) * mpmath.pi / 2)
           for k in (29, 58, 116, 232, 464, 928, 1856, 2047, 204551, 9206271, 18412542, 36825084)]
for x in closest + [3215.0, 3294197.0]:
    for y in (math.nextafter(x, 0), x, math.nextafter(x, math.inf)):
        trig(y)
        trig(-y)

for i in range(400):
    x = rng.uniform(-745.2, 709.8) if i < 300 else rng.uniform(-745.2, -700)
    rows.append("exp %s %s" % (bits(x), bits(rounded(mpmath.exp(m(x))))))
for x in (0.0, 1e-300, -1e-300, 2.0 ** -54, -2.0 ** -54, 709.782712893384, 709.7827128933841,
          -745.1332191019411, -745.1332191019412, -708.3964185322641, 1.0, -1.0):
    rows.append("exp %s %s" % (bits(x), bits(rounded(mpmath.exp(m(x))))))

for i in range(400):
    y = math.ldexp(rng.uniform(-1, 1), rng.randint(-30, 30))
    x = math.ldexp(rng.uniform(-1, 1), rng.randint(-30, 30))
    if i % 4 == 1:
        x = y * rng.uniform(-2, 2)
    if i % 4 == 2:
        x, y = math.ldexp(x, rng.randint(-1000, 1000)), math.ldexp(y, rng.randint(-1000, 1000))
    rows.append("atan2 %s %s %s" % (bits(y), bits(x), bits(rounded(mpmath.atan2(m(y), m(x))))))

for i in range(400):
    a = math.ldexp(rng.uniform(-1, 1), rng.randint(-1074, 1023))
    b = math.ldexp(rng.uniform(-1, 1), rng.randint(-1074, 1023))
    if i % 2:
        b = a * rng.uniform(0.1, 10)
    if i % 5 == 0:
        a, b = math.ldexp(rng.uniform(-1, 1), rng.randint(-30, 30)), rng.uniform(-1, 1)
    rows.append("hypot %s %s %s" % (bits(a), bits(b), bits(rounded(mpmath.hypot(m(a), m(b))))))

print("# function, arguments, correctly rounded result(s) (mpmath, 1,400 bits); each double")
print("# as the 16 hex digits of its bits")
print("\n".join(rows))
