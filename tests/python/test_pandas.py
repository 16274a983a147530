"""sinusfit.fit on pandas objects: read along the index, results labelled by channel and
frequency."""

import numpy as np
import pytest

import sinusfit

pd = pytest.importorskip("pandas")

RATE = 1000.0
k = np.arange(2000)
WAVES = {"L1": (1.5, 0.6), "L2": (1.2, -1.5), "L3": (0.9, 2.7)}
FRAME = pd.DataFrame(
    {name: a * np.cos(2 * np.pi * 50 * k / RATE + p) + 0.2 * np.cos(2 * np.pi * 100 * k / RATE)
     for name, (a, p) in WAVES.items()},
    index=pd.Index(k / RATE, name="t"))


def reference(freqs):
    return sinusfit.fit(FRAME.to_numpy(), RATE, freqs, axis=0)


def test_a_frame_with_one_frequency_gives_series_by_column():
    A, phi = sinusfit.fit(FRAME, RATE, 50.0)
    for result, name, values in [(A, "A", reference(50.0)[0]), (phi, "phi", reference(50.0)[1])]:
        assert isinstance(result, pd.Series) and result.name == name
        assert list(result.index) == list(FRAME.columns)
        np.testing.assert_array_equal(result.to_numpy(), values)
    np.testing.assert_allclose(A, [a for a, _ in WAVES.values()], rtol=1e-12)
    np.testing.assert_allclose(phi, [p for _, p in WAVES.values()], atol=1e-12)


@pytest.mark.parametrize("freqs", [[50.0], [50.0, 100.0, 75.0], np.array([100.0, 50.0])])
def test_a_frame_with_frequencies_gives_frames(freqs):
    A, phi = sinusfit.fit(FRAME, RATE, freqs)
    for result, values in zip((A, phi), reference(freqs)):
        assert isinstance(result, pd.DataFrame) and result.shape == (3, len(freqs))
        assert list(result.index) == list(FRAME.columns)
        assert list(result.columns) == list(np.asarray(freqs, dtype=float))
        np.testing.assert_array_equal(result.to_numpy(), values)


def test_a_series():
    series = FRAME["L2"]
    A, phi = sinusfit.fit(series, RATE, 50.0)
    assert type(A) is np.float64 and type(phi) is np.float64
    assert (A, phi) == pytest.approx(WAVES["L2"], abs=1e-12)
    A, phi = sinusfit.fit(series, RATE, [50.0, 100.0])
    assert isinstance(A, pd.Series) and list(A.index) == [50.0, 100.0]
    np.testing.assert_allclose(A, [1.2, 0.2], rtol=1e-12)
    np.testing.assert_allclose(phi, [-1.5, 0.0], atol=1e-12)


def test_axis_one_reads_a_frame_along_its_columns():
    A, phi = sinusfit.fit(FRAME.T, RATE, 50.0, axis=1)
    assert list(A.index) == list(FRAME.columns)
    np.testing.assert_array_equal(A.to_numpy(), reference(50.0)[0])


@pytest.mark.parametrize("signal", [FRAME, FRAME["L1"], FRAME.to_numpy()],
                         ids=["DataFrame", "Series", "ndarray"])
def test_axis_none_is_refused_for_every_input(signal):
    with pytest.raises(TypeError, match="axis must be an integer, not NoneType"):
        sinusfit.fit(signal, RATE, 50.0, axis=None)


def test_other_refusals():
    with pytest.raises(ValueError, match="freq must be a scalar or one-dimensional"):
        sinusfit.fit(FRAME, RATE, [[50.0]])
    with pytest.raises(TypeError, match="real numbers, not object"):
        sinusfit.fit(FRAME.assign(name="x"), RATE, 50.0)
    with pytest.raises(ValueError, match="no samples along axis 0"):
        sinusfit.fit(FRAME.iloc[:0], RATE, 50.0)
