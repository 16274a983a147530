"""1-D and column-major double inputs are read in place; a row-major matrix is copied once.

Each case runs in a fresh interpreter that resets its peak resident size after making the
inputs, so the growth is what the call itself needed.
"""

import json

import pytest

from conftest import run_python

N = 10_000_000
MiB = 1 << 20

PROBE = """
    import json, warnings
    import numpy as np
    import sinusfit

    def peak():
        for line in open("/proc/self/status"):
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024

    n = {n}
    s = np.arange(float(n)).reshape({shape}, order="{order}")
    t = np.cos(2 * np.pi * 3 * s / n)
    warnings.simplefilter("ignore")
    # A first call loads the module and starts whatever the runtime keeps between calls.
    sinusfit.sinusfit(t, s, 2 * np.pi * 3 / n)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = peak()
    A, phi = sinusfit.sinusfit(t, s, 2 * np.pi * 3 / n)
    print(json.dumps({{"growth": peak() - before, "A": A}}))
"""

CASES = {
    # name: (shape, order, lowest growth, highest growth) in bytes
    "1-D": ("-1", "C", 0, 2 * MiB),
    "column-major matrix": ("(1000, -1)", "F", 0, 2 * MiB),
    # Both inputs are copied into column-major form, each once.
    "row-major matrix": ("(1000, -1)", "C", 0.9 * 2 * 8 * N, 2 * 8 * N + 4 * MiB),
}


@pytest.mark.parametrize("shape, order, low, high", CASES.values(), ids=CASES.keys())
def test_peak_memory_of_a_call(shape, order, low, high):
    out = json.loads(run_python(PROBE.format(n=N, shape=shape, order=order)).stdout)
    assert out["A"] == pytest.approx(1.0, rel=1e-9)
    assert low <= out["growth"] <= high, f"{out['growth'] / MiB:.2f} MiB"
