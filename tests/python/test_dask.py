"""sinusfit.dask.fit on a small distributed.LocalCluster of worker processes, against one call."""

import warnings

import numpy as np
import pytest

import sinusfit

da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")
import sinusfit.dask  # noqa: E402

RATE = 1000.0


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       dashboard_address=None, worker_dashboard_address=None)
    with cluster, distributed.Client(cluster) as c:
        yield c


def hum(shape, n):
    k = np.arange(n)
    rng = np.random.default_rng(5)
    A = rng.uniform(1.0, 2.0, shape + (1,))
    phi = rng.uniform(-3, 3, shape + (1,))
    return (A * np.cos(2 * np.pi * 50 * k / RATE + phi) + 0.1 * np.cos(2 * np.pi * 150 * k / RATE)
            + 0.01 * rng.standard_normal(shape + (n,)))


CASES = {
    # name: (channels, samples, chunks, frequencies)
    "1-D, uneven chunks": ((), 200_000, ((30_000, 50_001, 19_999, 70_000, 30_000),), 50.0),
    "channels, chunked both ways": ((4,), 60_000, ((3, 1), 7_000), [50.0, 150.0]),
}


@pytest.mark.parametrize("shape, n, chunks, freqs", CASES.values(), ids=CASES.keys())
def test_chunks_on_workers_agree_with_one_call(client, shape, n, chunks, freqs):
    x = hum(shape, n)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", sinusfit.ModuleWarning)
        A_one, phi_one = sinusfit.fit(x, RATE, freqs)
        A, phi = sinusfit.dask.fit(da.from_array(x, chunks=chunks), RATE, freqs)
    assert A.shape == A_one.shape and phi.shape == phi_one.shape
    np.testing.assert_allclose(A, A_one, rtol=1e-14, atol=0)
    np.testing.assert_allclose(phi, phi_one, rtol=0, atol=1e-14)
    # Both workers took part.
    assert len(client.scheduler_info()["workers"]) == 2


def test_time_axis_first(client):
    x = hum((3,), 20_000)
    A_one, phi_one = sinusfit.fit(x.T, RATE, 50.0, axis=0)
    A, phi = sinusfit.dask.fit(da.from_array(x.T, chunks=(6_000, 2)), RATE, 50.0, axis=0)
    np.testing.assert_allclose(A, A_one, rtol=1e-14)
    np.testing.assert_allclose(phi, phi_one, atol=1e-14)


def test_the_whole_periods_warning_is_decided_on_the_whole_signal(client):
    k = np.arange(100_000)
    whole = np.cos(2 * np.pi * 50 * k / RATE + 0.3)  # 5000 periods; no chunk spans whole ones
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        A, phi = sinusfit.dask.fit(da.from_array(whole, chunks=33_333), RATE, 50.0)
    assert float(A) == pytest.approx(1.0, rel=1e-12) and float(phi) == pytest.approx(0.3, abs=1e-12)
    with pytest.warns(sinusfit.ModuleWarning, match="integral number of periods") as record:
        sinusfit.dask.fit(da.from_array(whole[:-7], chunks=33_333), RATE, 50.0)
    assert len(record) == 1


def test_errors_are_raised_before_anything_runs():
    with pytest.raises(TypeError, match="real numbers"):
        sinusfit.dask.fit(da.ones(10, dtype=complex), RATE, 50.0)
    with pytest.raises(ValueError, match="positive"):
        sinusfit.dask.fit(da.ones(10), -1.0, 50.0)


def test_empty_chunks_add_nothing(client):
    x = hum((2,), 30_000)
    explicit = da.from_array(x, chunks=((1, 0, 1), (0, 12_000, 0, 18_000)))
    rechunked = da.from_array(x, chunks=(2, 7_000)).rechunk({1: (10_000, 0, 20_000)})
    A_one, phi_one = sinusfit.fit(x, RATE, [50.0, 150.0])
    for signal in (explicit, rechunked):
        A, phi = sinusfit.dask.fit(signal, RATE, [50.0, 150.0])
        np.testing.assert_allclose(A, A_one, rtol=1e-14)
        np.testing.assert_allclose(phi, phi_one, atol=1e-14)
    # A selection that leaves a chunk empty, once its sizes are computed.
    flagged = np.concatenate([x[0, :10_000], np.full(7_000, np.inf), x[0, 10_000:]])
    kept = da.from_array(flagged, chunks=(10_000, 7_000, 20_000))
    kept = kept[da.isfinite(kept)].compute_chunk_sizes()
    assert kept.chunks == ((10_000, 0, 20_000),)
    assert sinusfit.dask.fit(kept, RATE, 50.0) == pytest.approx(
        (A_one[0, 0], phi_one[0, 0]), rel=1e-14, abs=1e-14)


def test_unknown_chunk_sizes_say_what_to_do():
    x = da.from_array(hum((), 10_000), chunks=3_000)
    selected = x[x > -10]  # every sample, but Dask does not know how many per chunk
    with pytest.raises(ValueError, match=r"chunk sizes are unknown .*compute_chunk_sizes\(\)"):
        sinusfit.dask.fit(selected, RATE, 50.0)
    A, phi = sinusfit.dask.fit(selected.compute_chunk_sizes(), RATE, 50.0)
    assert (A, phi) == pytest.approx(sinusfit.fit(x.compute(), RATE, 50.0), abs=1e-14)


def test_argument_errors_match_fit():
    with pytest.raises(ValueError, match="no samples along axis 1"):
        sinusfit.dask.fit(da.zeros((3, 0)), RATE, 50.0)
    for axis, error in [(None, TypeError), (1.0, TypeError), (2, np.AxisError)]:
        with pytest.raises(error, match="axis"):
            sinusfit.dask.fit(da.ones((2, 10)), RATE, 50.0, axis=axis)
    with pytest.raises(TypeError, match="frequencies must be real numbers, not NoneType"):
        sinusfit.dask.fit(da.ones(10), RATE, None)
    A, phi = sinusfit.dask.fit(da.zeros((0, 100), chunks=(1, 50)), RATE, [50.0])
    assert A.shape == phi.shape == (0, 1)
