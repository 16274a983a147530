"""sinusfit.fit's arguments: what is refused and how, empty signals, numpy scalars, the note on
refused positions."""

import warnings

import numpy as np
import pytest

import sinusfit

RATE = 1000.0
TONE = np.cos(2 * np.pi * 50 * np.arange(1000) / RATE + 0.6)  # whole periods: no warning


@pytest.mark.parametrize(
    "rate, freq, axis, message",
    [
        (None, 50.0, -1, "the sample rate must be a real number, not NoneType"),
        ("1000", 50.0, -1, "the sample rate must be a real number, not str"),
        (True, 50.0, -1, "the sample rate must be a real number, not bool"),
        (1000j, 50.0, -1, "the sample rate must be a real number, not complex"),
        (RATE, None, -1, "the frequencies must be real numbers, not NoneType"),
        (RATE, "50", -1, "the frequencies must be real numbers, not str"),
        (RATE, ["50", "60"], -1, "the frequencies must be real numbers, not an array of <U2"),
        (RATE, 50.0, None, "axis must be an integer, not NoneType"),
        (RATE, 50.0, 0.0, "axis must be an integer, not float"),
        (RATE, 50.0, "0", "axis must be an integer, not str"),
    ],
)
def test_wrong_types_are_type_errors(rate, freq, axis, message):
    with pytest.raises(TypeError, match=f"^fit: {message}$"):
        sinusfit.fit(TONE, rate, freq, axis=axis)


def test_numpy_integers_and_numbers_are_accepted():
    from fractions import Fraction

    A, phi = sinusfit.fit(TONE[None, :], np.int64(1000), [np.float32(50), Fraction(50)],
                          axis=np.int64(1))
    np.testing.assert_allclose(A, [[1.0, 1.0]], rtol=1e-12)
    np.testing.assert_allclose(phi, [[0.6, 0.6]], atol=1e-12)


def test_one_channel_and_one_frequency_give_numpy_scalars():
    A, phi = sinusfit.fit(TONE, RATE, 50.0)
    assert type(A) is np.float64 and type(phi) is np.float64
    assert (A, phi) == pytest.approx((1.0, 0.6), abs=1e-12)
    A, phi = sinusfit.fit(TONE, RATE, [50.0])
    assert type(A) is np.ndarray and A.shape == (1,)


@pytest.mark.parametrize(
    "shape, axis, name",
    [((0,), -1, "axis 0"), ((3, 0), -1, "axis 1"), ((0, 3), 0, "axis 0"), ((2, 0, 4), 1, "axis 1")],
)
def test_an_empty_axis_is_a_value_error_naming_it(shape, axis, name):
    with pytest.raises(ValueError, match=f"^fit: the signal has no samples along {name} "):
        sinusfit.fit(np.zeros(shape), 4.0, 1.0, axis=axis)


def test_no_channels_give_empty_results_without_calling_the_module():
    # The positions of 2**40 samples would not fit in memory: nothing is made for no channel.
    A, phi = sinusfit.fit(np.zeros((0, 2**40)), 1.0, 1.0)
    assert A.shape == phi.shape == (0,) and A.dtype == np.float64
    A, phi = sinusfit.fit(np.zeros((0, 3, 2**40)), 1.0, [1.0, 2.0])
    assert A.shape == phi.shape == (0, 3, 2)


def test_refused_positions_carry_a_note_on_what_to_do():
    note = ("positions must be whole sample indices (0, 1, 2, ...), not times; for times in "
            "seconds use sinusfit.fit(signal, rate, freq) or the sinusfit command's --time")
    t = np.arange(8) / 8.0  # times in seconds, not sample indices
    with pytest.raises(sinusfit.ModuleError) as raised:
        sinusfit.sinusfit(np.cos(2 * np.pi * t), t, 2 * np.pi)
    error = raised.value
    assert str(error) == "This demo function does not work with sampled signals!"
    assert error.identifier == "sinusfit:error" and error.__notes__ == [note]
    import pickle

    assert pickle.loads(pickle.dumps(error)).__notes__ == [note]  # as Dask sends it
    # Other errors carry no note.
    with pytest.raises(sinusfit.ModuleError) as raised:
        sinusfit.sinusfit(np.zeros(4), np.arange(3.0), 1.0)
    assert not hasattr(raised.value, "__notes__")


def test_the_offset_warning_is_silenced_for_one_call():
    with pytest.warns(sinusfit.ModuleWarning, match="integral number of periods"):
        sinusfit.fit(TONE + 0.5, RATE, 50.0)  # whole periods, but the samples sum to 500
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", sinusfit.ModuleWarning)
            A, phi = sinusfit.fit(TONE + 0.5, RATE, 50.0)
        sinusfit.fit(TONE, RATE, 50.0)  # the outer filter is back
    assert (A, phi) == pytest.approx((1.0, 0.6), abs=1e-12)


def test_pandas_stays_optional():
    from conftest import run_python

    run_python("""
        import sys, warnings, numpy as np, sinusfit
        warnings.simplefilter("ignore")
        sinusfit.fit(np.ones((2, 8)), 8.0, [1.0])
        assert "pandas" not in sys.modules
    """)
