"""Values and shapes through the package, against numpy from first principles."""

import math
import warnings

import numpy as np
import pytest

import sinusfit
from conftest import expected_fit

rng = np.random.default_rng(7)
s8 = np.arange(8.0)
noisy = np.cos(0.3 * np.arange(50) + 1.0) + 0.1 * rng.standard_normal(50)

FIT_CASES = {
    # name: (target, support, frq)
    "tone over whole periods": (3 * np.cos(np.pi / 4 * s8 + 0.5), s8, np.pi / 4),
    "noisy tone, partial periods": (noisy, np.arange(50.0), 0.3),
    "positions not from zero": (np.sin(0.7 * np.arange(5, 37)), np.arange(5, 37), 0.7),
    "negative positions": (np.cos(np.arange(-10, 10) + 2.0), np.arange(-10.0, 10.0), 1.0),
    # Column-major pairing: each sample keeps the position in the same place of its matrix.
    "matrices, paired column-major": (
        rng.standard_normal((3, 4)),
        np.arange(12.0).reshape(3, 4),
        0.9,
    ),
    "complex target": (np.exp(0.4j * np.arange(16)), np.arange(16.0), 0.4),
    "one sample": (2.5, 3, 0.5),
}


@pytest.mark.parametrize("target, support, frq", FIT_CASES.values(), ids=FIT_CASES.keys())
def test_sinusfit_matches_first_principles(target, support, frq):
    A_ref, phi_ref = expected_fit(target, support, frq)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", sinusfit.ModuleWarning)
        A, phi = sinusfit.sinusfit(target, support, frq)
    assert type(A) is float and type(phi) is float
    assert A == pytest.approx(A_ref, rel=1e-13, abs=1e-15)
    assert phi == pytest.approx(phi_ref, abs=1e-13)


def test_sinusfit_nargout_one_returns_the_amplitude_alone():
    A = sinusfit.sinusfit(3 * np.cos(np.pi / 4 * s8 + 0.5), s8, np.pi / 4, nargout=1)
    assert A == pytest.approx(3.0, rel=1e-15)


def test_calls_in_a_row_read_each_call_s_own_inputs():
    # The runtime's input arrays are kept from one call to the next: each call must see its own
    # data and shape, an array changed in place between calls included, whatever came before
    # at the same position (another shape, a number, a complex array, an error).
    t = 3 * np.cos(np.pi / 4 * s8 + 0.5)
    w = np.pi / 4
    calls = [
        (t, s8, w),
        ("t doubled in place", s8, w),
        (noisy, np.arange(50.0), 0.3),
        (2.5, 3, 0.5),
        (np.exp(0.4j * np.arange(16)), np.arange(16.0), 0.4),
        (t, np.arange(8.0) + 0.5, w),  # not whole positions: the module's error
        (t[:4], s8[:4], w),
        (t.reshape(2, 4), s8.reshape(2, 4), w),
    ]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", sinusfit.ModuleWarning)
        for target, support, frq in calls:
            if isinstance(target, str):
                t *= 2
                target = t
            if np.any(np.asarray(support) % 1):
                with pytest.raises(sinusfit.ModuleError):
                    sinusfit.sinusfit(target, support, frq)
                continue
            A_ref, phi_ref = expected_fit(target, support, frq)
            A, phi = sinusfit.sinusfit(target, support, frq)
            assert A == pytest.approx(A_ref, rel=1e-13, abs=1e-15)
            assert phi == pytest.approx(phi_ref, abs=1e-13)
            assert sinusfit.angle(target[0] if np.ndim(target) == 1 else -1.0) == pytest.approx(
                np.angle(target[0] if np.ndim(target) == 1 else -1.0), abs=1e-15)


base = np.array([[1 + 2j, -3, 0.5j], [-1 - 1j, 2, -0.0]])
# Every input form of one array gives the same result as the complex128 array itself.
INPUT_FORMS = {
    "complex128 C order": base,
    "complex128 F order": np.asfortranarray(base),
    "complex64": base.astype(np.complex64),
    "nested list": base.tolist(),
}
REAL = np.array([[1.0, -2.0, 3.5], [0.0, -0.0, -7.25]])
REAL_FORMS = {
    "float64 C order": REAL,
    "float64 F order": np.asfortranarray(REAL),
    "float32": REAL.astype(np.float32),
    "big-endian float64": REAL.astype(">f8"),
    "strided view": np.repeat(REAL, 2, axis=1)[:, ::2],
    "transposed F view": np.ascontiguousarray(REAL.T).T,
    "tuple of lists": tuple(REAL.tolist()),
}


@pytest.mark.parametrize("x", INPUT_FORMS.values(), ids=INPUT_FORMS.keys())
def test_angle_of_every_complex_form(x):
    z = np.asarray(x).astype(np.complex128)
    expected = np.arctan2(z.imag, z.real)
    result = sinusfit.angle(x)
    assert result.dtype == np.float64 and result.shape == (2, 3)
    np.testing.assert_array_equal(result, expected)


@pytest.mark.parametrize("x", REAL_FORMS.values(), ids=REAL_FORMS.keys())
def test_angle_of_every_real_form(x):
    result = sinusfit.angle(x)
    np.testing.assert_array_equal(result, np.arctan2(0.0, REAL))


@pytest.mark.parametrize(
    "dtype", [np.bool_, np.int8, np.uint8, np.int32, np.uint64, np.float16, np.longdouble]
)
def test_other_real_dtypes_are_converted_to_double(dtype):
    t = np.array([1, 0, 1, 1, 0, 0, 1, 0]).astype(dtype)
    with pytest.warns(sinusfit.ModuleWarning):  # four ones: the samples sum to 4
        A, phi = sinusfit.sinusfit(t, np.arange(8).astype(np.int64), np.pi / 4)
    A_ref, phi_ref = expected_fit(t.astype(float), np.arange(8.0), np.pi / 4)
    assert (A, phi) == (pytest.approx(A_ref, rel=1e-14), pytest.approx(phi_ref, abs=1e-14))


SHAPES = {
    # name: (input, expected result type or shape)
    "Python float": (-1.0, float),
    "Python int": (-3, float),
    "Python bool": (True, float),
    "Python complex": (1j, float),
    "numpy scalar": (np.float32(-2), float),
    "0-D array": (np.array(-1.0), float),
    "1-D": (np.array([1.0, -1.0, 1j]), (3,)),
    "1-D of one": (np.array([-1.0]), (1,)),
    "2-D row": (np.array([[1.0, -1.0]]), (1, 2)),
    "2-D column": (np.array([[1.0], [-1.0]]), (2, 1)),
    "2-D of one": (np.array([[-1.0]]), (1, 1)),
    "empty 1-D": (np.zeros(0), (0,)),
    "empty 2-D": (np.zeros((0, 3)), (0, 3)),
}


@pytest.mark.parametrize("x, expected", SHAPES.values(), ids=SHAPES.keys())
def test_angle_keeps_the_shape_of_its_argument(x, expected):
    result = sinusfit.angle(x)
    if expected is float:
        assert type(result) is float
        assert result == math.atan2(complex(x).imag, complex(x).real)
    else:
        assert isinstance(result, np.ndarray) and result.shape == expected
        np.testing.assert_array_equal(result, np.angle(np.asarray(x, dtype=complex)))


def test_angle_of_signed_zeros_and_non_finite_values():
    x = np.array([complex(-1, 0.0), complex(-1, -0.0), complex(np.inf, np.inf), complex(np.nan, 1)])
    with np.errstate(invalid="ignore"):
        expected = np.arctan2(x.imag, x.real)
    np.testing.assert_array_equal(sinusfit.angle(x), expected)


def test_angle_of_text_takes_the_character_codes():
    np.testing.assert_array_equal(sinusfit.angle("ab"), np.zeros(2))


def test_arguments_may_be_given_by_name():
    t, w = 3 * np.cos(np.pi / 4 * s8 + 0.5), np.pi / 4
    expected = sinusfit.sinusfit(t, s8, w)
    assert sinusfit.sinusfit(target=t, support=s8, frq=w) == expected
    assert sinusfit.sinusfit(t, s8, frq=w) == expected
    assert sinusfit.sinusfit(frq=w, target=t, support=s8, nargout=1) == expected[0]
    assert sinusfit.angle(h=-1.0) == np.pi
    with pytest.raises(sinusfit.ModuleError, match="did not supply it"):  # as by position
        sinusfit.sinusfit(target=t)
    for call, message in [
        (lambda: sinusfit.sinusfit(t, target=t), "multiple values for argument 'target'"),
        (lambda: sinusfit.sinusfit(t, frq=w), "missing argument 'support'"),
        (lambda: sinusfit.angle(x=1.0), "unexpected keyword argument 'x'"),
    ]:
        with pytest.raises(TypeError, match=message):
            call()


@pytest.mark.parametrize("nargout", [np.int64(1), np.int32(1), np.uint8(1), True])
def test_nargout_is_anything_operator_index_takes(nargout):
    t, w = 3 * np.cos(np.pi / 4 * s8 + 0.5), np.pi / 4
    assert sinusfit.sinusfit(t, s8, w, nargout=nargout) == pytest.approx(3.0)
