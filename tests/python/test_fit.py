"""sinusfit.fit: frequencies in Hz, every channel of an N-D signal, shapes of the results."""

import warnings

import numpy as np
import pytest

import sinusfit
from conftest import expected_fit

RATE = 1000.0
rng = np.random.default_rng(11)


def channels(shape, n):
    """Tones of different amplitudes and phases at 50 Hz with a 120 Hz part and noise."""
    k = np.arange(n)
    A = rng.uniform(0.5, 2.0, shape)[..., None]
    phi = rng.uniform(-3, 3, shape)[..., None]
    x = A * np.cos(2 * np.pi * 50 * k / RATE + phi) + 0.3 * np.cos(2 * np.pi * 120 * k / RATE)
    return x + 0.01 * rng.standard_normal(x.shape)


def expected(x, freqs, axis):
    """Each channel from first principles, positions 0..N-1, w = 2*pi*f/rate."""
    x = np.moveaxis(x, axis, -1)
    f = np.asarray(freqs, dtype=float)
    A = np.empty(x.shape[:-1] + f.shape)
    phi = np.empty_like(A)
    for c in np.ndindex(x.shape[:-1]):
        for j in np.ndindex(f.shape):
            A[c + j], phi[c + j] = expected_fit(x[c], np.arange(x.shape[-1]),
                                                2 * np.pi * f[j] / RATE)
    return A, phi


CASES = {
    # name: (signal shape, axis, frequencies, result shape)
    "1-D, one frequency": ((1000,), -1, 50.0, ()),
    "1-D, a list": ((1000,), -1, [50.0, 120.0, 7.5], (3,)),
    "channels last": ((3, 4, 600), -1, [50.0, 120.0], (3, 4, 2)),
    "time first": ((600, 5), 0, 50.0, (5,)),
    "time in the middle": ((2, 500, 3), 1, np.array([[50.0], [120.0]]), (2, 3, 2, 1)),
    "one sample": ((4, 1), -1, 50.0, (4,)),
}


@pytest.mark.parametrize("shape, axis, freqs, result", CASES.values(), ids=CASES.keys())
def test_fit_every_channel_and_frequency(shape, axis, freqs, result):
    n = shape[axis]
    x = np.moveaxis(channels(tuple(np.delete(shape, axis % len(shape))), n), -1, axis)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", sinusfit.ModuleWarning)
        A, phi = sinusfit.fit(x, RATE, freqs, axis=axis)
    kind = np.ndarray if result else np.float64  # a 1-D signal and one frequency: scalars
    assert type(A) is kind and type(phi) is kind
    assert A.shape == phi.shape == result and A.dtype == phi.dtype == np.float64
    A_ref, phi_ref = expected(x, freqs, axis)
    np.testing.assert_allclose(A, A_ref, rtol=1e-12, atol=1e-15)
    np.testing.assert_allclose(phi, phi_ref, rtol=0, atol=1e-12)


def test_fit_recovers_a_known_tone():
    k = np.arange(2000)
    x = 1.5 * np.cos(2 * np.pi * 50 * k / RATE + 0.6)  # whole periods: no warning
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        A, phi = sinusfit.fit(x.astype(np.float32), RATE, 50)
    assert A.shape == () and float(A) == pytest.approx(1.5, rel=1e-6)
    assert float(phi) == pytest.approx(0.6, abs=1e-6)


def test_the_whole_periods_warning_is_given_once():
    x = channels((6,), 333)
    with pytest.warns(sinusfit.ModuleWarning) as record:
        sinusfit.fit(x, RATE, [50.0, 60.0, 70.0])
    assert len(record) == 1 and record[0].filename == __file__


@pytest.mark.parametrize(
    "signal, rate, error, message",
    [
        (np.ones(4) * 1j, RATE, TypeError, "real numbers"),
        (np.array(1.0), RATE, ValueError, "at least one dimension"),
        (np.ones(4), 0.0, ValueError, "positive"),
        (np.ones(4), float("nan"), ValueError, "positive"),
        (np.ones((2, 4)), RATE, np.AxisError, "axis 2"),
    ],
)
def test_fit_refuses_what_it_cannot_fit(signal, rate, error, message):
    with pytest.raises(error, match=message):
        sinusfit.fit(signal, rate, 50.0, axis=2 if signal.ndim == 2 else -1)


def test_fit_leaves_its_input_alone():
    x = channels((3,), 100)
    copy = x.copy()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        sinusfit.fit(x, RATE, 50.0, axis=-1)
        sinusfit.fit(x.T, RATE, 50.0, axis=0)
    np.testing.assert_array_equal(x, copy)
