"""fit and sinusfit.dask.fit pass the positions 0, 1, ..., N-1 (or a chunk's own) as a range:
the same bits as the same call with the positions in an array, and no memory for them."""

import json
import os
import warnings

import numpy as np
import pytest

import sinusfit
from sinusfit import _host
from conftest import run_python

MiB = 1 << 20

# Each path of the runtime: one group computed at once, deferred blocks, and past the length
# from which long reductions are split over the worker threads; 10 samples draw the warning.
LENGTHS = [8, 10, 4096, 200_001]

COMPARE = """
    import json, warnings
    import numpy as np
    import sinusfit
    from sinusfit import _host

    warnings.simplefilter("ignore")
    out = []
    for threads in (1, 4):
        sinusfit.set_threads(threads)
        for n in {lengths}:
            for start in (0.0, 500_000.0, 2.0**31 + 3):
                k = np.arange(n, dtype=float)
                x = 1.5 * np.cos(2 * np.pi * 50 * k / 1000 + 0.6) + (0.1 if n == 10 else 0.0)
                w = 2 * np.pi * 50 / 1000
                A, phi = _host._fit(x.reshape(1, -1), np.array([w]), start, False, 1)
                stored = sinusfit.sinusfit(x, start + k, w)
                out.append([n, start, threads, A[0, 0].hex(), phi[0, 0].hex(),
                            float(stored[0]).hex(), float(stored[1]).hex()])
    print(json.dumps(out))
"""


@pytest.mark.parametrize("evaluation", ["eager", "fused"])
def test_range_positions_give_the_bits_of_stored_ones(evaluation, monkeypatch):
    monkeypatch.setenv("ARRAYS_EVALUATION", evaluation)
    rows = json.loads(run_python(COMPARE.format(lengths=LENGTHS)).stdout)
    assert len(rows) == 2 * len(LENGTHS) * 3
    for n, start, threads, A, phi, stored_A, stored_phi in rows:
        assert (A, phi) == (stored_A, stored_phi), f"N={n}, start={start}, threads={threads}"


def test_fit_is_sinusfit_with_positions_from_zero():
    k = np.arange(4096, dtype=float)
    x = np.stack([np.cos(2 * np.pi * 5 * k / 4096 + 0.3), 2 * np.sin(2 * np.pi * 7 * k / 4096)])
    A, phi = sinusfit.fit(x, 4096.0, [5.0, 7.0])
    for c in range(2):
        for j, f in enumerate([5.0, 7.0]):
            expected = sinusfit.sinusfit(x[c], k, 2 * np.pi * f / 4096.0)
            assert (A[c, j], phi[c, j]) == expected


def test_a_range_the_module_refuses_raises_as_stored_positions_do():
    # Positions 0.5, 1.5, ...: not whole numbers, which the module refuses.
    x = np.cos(np.arange(8.0))
    with pytest.raises(sinusfit.ModuleError) as from_range:
        _host._fit(x.reshape(1, -1), np.array([1.0]), 0.5, False, 1)
    with pytest.raises(sinusfit.ModuleError) as from_array:
        sinusfit.sinusfit(x, 0.5 + np.arange(8.0), 1.0)
    assert str(from_range.value) == str(from_array.value)
    assert from_range.value.identifier == from_array.value.identifier == "sinusfit:error"


def test_dask_fit_with_each_chunk_s_positions_as_a_range():
    da = pytest.importorskip("dask.array")
    import sinusfit.dask

    n, chunk = 40_000, 15_000
    k = np.arange(n, dtype=float)
    x = 1.5 * np.cos(2 * np.pi * 50 * k / 1000 + 0.6)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", sinusfit.ModuleWarning)
        A, phi = sinusfit.dask.fit(da.from_array(x, chunks=chunk), 1000.0, 50.0)
        A, phi = float(A), float(phi)
    assert A == pytest.approx(1.5, rel=1e-12)
    assert phi == pytest.approx(0.6, rel=1e-9)


PEAK = """
    import json, warnings
    import numpy as np
    import sinusfit

    def peak():
        for line in open("/proc/self/status"):
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024

    n = {n}
    x = np.arange(float(n))
    np.multiply(x, 2 * np.pi * 50 / 1000, out=x)
    np.cos(x, out=x)
    warnings.simplefilter("ignore")
    # Loads the module and warms the block buffers the runtime keeps: the first call computes
    # its long reductions one by one, the next ones together (more evaluators at once).
    for _ in range(2):
        sinusfit.fit(x, 1000.0, 50.0)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = peak()
    A, phi = sinusfit.fit(x, 1000.0, 50.0)
    print(json.dumps({{"growth": peak() - before, "A": A}}))
"""


@pytest.mark.skipif(not os.path.exists("/proc/self/clear_refs"), reason="needs Linux's /proc")
def test_fit_adds_at_most_a_mebibyte_to_peak_memory():
    out = json.loads(run_python(PEAK.format(n=10_000_000)).stdout)
    assert out["A"] == pytest.approx(1.0, rel=1e-9)
    assert out["growth"] <= 1 * MiB, f"{out['growth'] / MiB:.2f} MiB"
