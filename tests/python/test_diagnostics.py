"""Errors as exceptions with the module's identifiers and texts; warnings through `warnings`."""

import os
import pickle
import re
import warnings

import numpy as np
import pytest

import sinusfit
from sinusfit._testing import live_arrays
from conftest import run_python

s8 = np.arange(8.0)
tone = 3 * np.cos(np.pi / 4 * s8 + 0.5)
PERIODS = '"target" does not contain an integral number of periods.'

ERRORS = {
    # name: (function, args, nargout, identifier, message)
    "fractional positions": (
        "sinusfit", ([0, 1, 0, -1], [0, 0.5, 1, 1.5], np.pi / 2), None, "sinusfit:error",
        "This demo function does not work with sampled signals!"),
    "NaN position": (
        "sinusfit", (tone, np.where(s8 == 3, np.nan, s8), 1.0), None, "sinusfit:error",
        "This demo function does not work with sampled signals!"),
    "support not supplied": (
        "sinusfit", (tone,), None, "sinusfit:undefinedArgument",
        'Undefined input argument "support": the caller did not supply it.'),
    "nothing supplied": (
        "angle", (), None, "angle:undefinedArgument",
        'Undefined input argument "h": the caller did not supply it.'),
    "sizes differ": (
        # The runtime's own wording; it names both sizes.
        "sinusfit", (np.zeros(4), np.arange(3.0), 1.0), None, "sinusfit:sizeMismatch",
        re.compile(r".*\b4(x|-by-)1\b.*\b3(x|-by-)1\b.*")),
    "too many inputs": (
        "sinusfit", (1, 2, 3, 4), None, "sinusfit:error",
        'Run-time Error: File: sinusfit Line: 1 Column: 1 The function "sinusfit" was called'
        " with more than the declared number of inputs (3)."),
    "too many outputs": (
        "angle", (1.0,), 2, "angle:error",
        'Run-time Error: File: angle Line: 1 Column: 1 The function "angle" was called'
        " with more than the declared number of outputs (1)."),
}


@pytest.mark.parametrize("function, args, nargout, identifier, message", ERRORS.values(),
                         ids=ERRORS.keys())
def test_module_errors_carry_identifier_and_exact_text(function, args, nargout, identifier,
                                                       message):
    with pytest.raises(sinusfit.ModuleError) as raised:
        getattr(sinusfit, function)(*args, nargout=nargout)
    e = raised.value
    assert isinstance(e, RuntimeError)
    assert e.identifier == identifier and e.message == str(e)
    if isinstance(message, re.Pattern):
        assert message.fullmatch(str(e)), str(e)
        message = str(e)
    assert str(e) == message
    # Errors cross process boundaries (Dask workers) whole.
    again = pickle.loads(pickle.dumps(e))
    assert (type(again), str(again), again.identifier) == (sinusfit.ModuleError, message,
                                                           identifier)


def test_module_error_of_another_module_is_named_for_its_function(echo):
    with pytest.raises(sinusfit.ModuleError, match="^hostile: the gateway refuses$") as raised:
        echo.call("raises")
    assert raised.value.identifier == "raises:error"


@pytest.mark.parametrize("name, args", [("throwsBadAlloc", ()), ("allocates", (1e14,))])
def test_out_of_memory_is_memory_error(echo, name, args):
    with pytest.raises(MemoryError, match="out of memory"):
        echo.call(name, *args)
    assert echo.call("fine", nargout=1) == 1.0  # the host goes on


BAD_INPUTS = {
    # name: (value, what the message says)
    "dict": ({"a": 1}, "argument 2 is a dict"),
    "None": (None, "argument 2 is None"),
    "set": ({1.0}, "argument 2 is a set"),
    "object array": (np.array([1, "x"], dtype=object), "argument 2 is an array of dtype object"),
    "list of str": (["ab", "c"], "argument 2 is an array of dtype <U2"),
    "ragged list": ([[1, 2], [3]], None),
    "3-D array": (np.zeros((2, 3, 4)), "argument 2 is a 3-D array (2x3x4)"),
    "datetime array": (np.array(["2020-01-01"], dtype="M8[D]"), "argument 2 is an array of dtype datetime64[D]"),
}


@pytest.mark.parametrize("value, text", BAD_INPUTS.values(), ids=BAD_INPUTS.keys())
def test_unsupported_inputs_are_type_errors_naming_the_argument(value, text):
    with pytest.raises((TypeError, ValueError)) as raised:
        sinusfit.sinusfit(tone, value, 1.0)
    if text is not None:
        assert raised.type is TypeError
        assert str(raised.value).startswith("sinusfit: " + text)


def test_warning_is_a_module_warning_at_the_callers_line():
    with pytest.warns(sinusfit.ModuleWarning) as record:
        A, phi = sinusfit.sinusfit(tone[:7], s8[:7], np.pi / 4)  # not whole periods
    assert len(record) == 1
    w = record[0]
    assert issubclass(w.category, UserWarning)
    assert (str(w.message), w.message.identifier) == (PERIODS, "sinusfit:warning")
    assert w.filename == __file__
    assert A > 0  # the call went on


def test_warning_filters_silence_and_escalate():
    short = (tone[:7], s8[:7], np.pi / 4)
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("ignore", sinusfit.ModuleWarning)
        sinusfit.sinusfit(*short)
    assert record == []
    with warnings.catch_warnings():
        warnings.simplefilter("error", sinusfit.ModuleWarning)
        with pytest.raises(sinusfit.ModuleWarning, match="integral number of periods") as raised:
            sinusfit.sinusfit(*short)
        assert raised.value.identifier == "sinusfit:warning"


def test_minus_W_error_turns_the_warning_into_an_exception():
    # The interpreter reads -W before it can import the package, so the command line names the
    # base class; in code, warnings.simplefilter("error", sinusfit.ModuleWarning).
    code = """
        import numpy as np, sinusfit
        s = np.arange(7.0)
        try:
            sinusfit.sinusfit(np.cos(s), s, 1.0)
        except sinusfit.ModuleWarning as w:
            print("raised", w.identifier)
    """
    result = run_python(code, "-W", "error::UserWarning")
    assert result.stdout.strip() == "raised sinusfit:warning"


def test_a_call_that_warns_and_then_fails_gives_both():
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        with pytest.raises(sinusfit.ModuleError) as raised:
            sinusfit.sinusfit(tone[:7], s8[:6], 1.0)  # the sum is checked before the sizes
    assert [str(w.message) for w in record] == [PERIODS]
    assert raised.value.identifier == "sinusfit:sizeMismatch"


def test_warnings_of_another_module(echo):
    with pytest.warns(sinusfit.ModuleWarning, match="^hostile: careful$") as record:
        assert echo.call("warns") == 1.0
    assert record[0].message.identifier == "warns:warning"


def test_no_runtime_arrays_are_left_behind():
    before = live_arrays()
    for case in ERRORS.values():
        function, args, nargout = case[:3]
        with pytest.raises(sinusfit.ModuleError):
            getattr(sinusfit, function)(*args, nargout=nargout)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        sinusfit.sinusfit(tone[:7], s8[:7], 1.0)
        sinusfit.angle(np.ones((3, 3)) * 1j)
        sinusfit.fit(np.ones((4, 9)), 10.0, [1.0, 2.0])
    assert live_arrays() == before


def test_usage_errors_of_the_host_are_value_errors():
    with pytest.raises(ValueError, match="output count must not be negative"):
        sinusfit.angle(1.0, nargout=-1)
    with pytest.raises(TypeError, match="nargout must be an int"):
        sinusfit.angle(1.0, nargout=1.5)
    with pytest.raises(ValueError, match="thread count must be a whole number from 1 to 1024, not 0"):
        sinusfit.set_threads(0)
    assert os.path.basename(sinusfit.MODULE_PATH) == "sinusfit.so"
