"""Amplitude and phase of one known frequency in a sampled signal, from numpy.

The estimate is computed by the sinusfit module (``sinusfit.so``) through our own host and
array runtime; this package is a host for Python, beside the ``mexcall`` command and the GNU
Octave bridge.

Functions
---------
sinusfit(target, support, frq)
    The module's ``sinusfit``: amplitude ``A`` and phase ``phi`` (radians) of the component of
    ``target`` at the angular frequency ``frq``, ``support`` holding the sample positions.
angle(h)
    The module's ``angle``: ``atan2(imag(h), real(h))`` element by element.
fit(signal, rate, freq, axis=...)
    For signals in Hz: every channel of an N-D signal (numpy, or pandas along its index) at one
    or several frequencies.
set_threads(n), threads()
    The runtime's worker thread count.

``sinusfit.dask.fit`` does the same as ``fit`` for a ``dask.array`` spread over a cluster.
``Module(path)`` loads any module that exports ``mexLibrary`` and calls its functions by name.

Errors from the module raise ``ModuleError`` (its ``identifier`` is ``"function:category"``,
such as ``"sinusfit:error"`` or ``"angle:sizeMismatch"``); out of memory raises
``MemoryError``. The module's warnings go through the ``warnings`` module with the category
``ModuleWarning`` (a ``UserWarning``), so ``warnings.simplefilter("ignore", sinusfit.ModuleWarning)``
silences them, ``warnings.simplefilter("error", sinusfit.ModuleWarning)`` turns them into
exceptions, and so does ``python -W error::UserWarning`` from the command line.

The module's one warning, '"target" does not contain an integral number of periods.', tests
only that the samples sum to zero (within 1e-6 in magnitude): a sinusoid over whole periods
does, but any DC offset (a constant added to every sample) draws the warning even over whole
periods, where the offset does not change ``A`` or ``phi``. To silence it for one call::

    >>> import warnings
    >>> import numpy as np, sinusfit
    >>> s = np.arange(8.0)
    >>> A, phi = sinusfit.sinusfit(3 * np.cos(np.pi / 4 * s + 0.5), s, np.pi / 4)
    >>> A, phi
    (2.9999999999999996, 0.5)
    >>> with warnings.catch_warnings():
    ...     warnings.simplefilter("ignore", sinusfit.ModuleWarning)
    ...     A, phi = sinusfit.sinusfit(1 + 3 * np.cos(np.pi / 4 * s + 0.5), s, np.pi / 4)
    >>> round(A, 12), round(phi, 12)
    (3.0, 0.5)
"""

from __future__ import annotations

import atexit
import enum
import numbers
import operator
import os
import sys
from typing import TYPE_CHECKING, Any, NamedTuple, Sequence, SupportsIndex, Union

import numpy as np
import numpy.typing as npt


class _Diagnostic(Exception):
    """What ModuleError and ModuleWarning share: the module's text and its identifier, kept
    through pickling (Dask sends them between processes)."""

    def __init__(self, message: str, identifier: str = "") -> None:
        super().__init__(message)
        self.message = message
        self.identifier = identifier

    def __reduce__(self) -> Any:
        return (type(self), (self.message, self.identifier))


# The module's refusal of positions that are not whole numbers, and what to do about it.
_POSITIONS_ERROR = ("This demo function does not work with sampled signals!", "sinusfit:error")
_POSITIONS_NOTE = (
    "positions must be whole sample indices (0, 1, 2, ...), not times; for times in seconds use "
    "sinusfit.fit(signal, rate, freq) or the sinusfit command's --time"
)


class ModuleError(_Diagnostic, RuntimeError):
    """An error the module or the runtime raised during a call.

    ``str(error)`` and ``error.message`` are the module's text exactly; ``error.identifier`` is
    ``"function:category"``, for example ``"sinusfit:error"`` (the module's own error),
    ``"sinusfit:undefinedArgument"`` (an input was not supplied) or ``"angle:sizeMismatch"``.
    When the module refuses positions that are not whole numbers, the error carries a note
    (``error.__notes__``, printed with the traceback) that says what the positions must be.

    >>> import sinusfit
    >>> try:
    ...     sinusfit.sinusfit([0, 1, 0, -1], [0, 0.5, 1, 1.5], 3.14159 / 2)
    ... except sinusfit.ModuleError as error:
    ...     print(error, error.identifier, *error.__notes__, sep="\\n")
    This demo function does not work with sampled signals!
    sinusfit:error
    positions must be whole sample indices (0, 1, 2, ...), not times; for times in seconds use sinusfit.fit(signal, rate, freq) or the sinusfit command's --time
    """

    def __init__(self, message: str, identifier: str = "") -> None:
        super().__init__(message, identifier)
        if (message, identifier) == _POSITIONS_ERROR:
            self.add_note(_POSITIONS_NOTE)


class ModuleWarning(_Diagnostic, UserWarning):
    """A warning the module or the runtime gave during a call (the call went on).

    ``str(warning)`` is the module's text exactly; ``warning.identifier`` is
    ``"function:category"``, for example ``"sinusfit:warning"``.
    """


class LoadError(OSError):
    """A module file that cannot be loaded, or whose records the host refuses."""


class FunctionInfo(NamedTuple):
    """One function of a module: its name and its declared input and output counts."""

    name: str
    inputs: int
    outputs: int


from . import _host  # noqa: E402
from ._location import MODULE as _MODULE  # noqa: E402
from ._location import VERSION as __version__  # noqa: E402

#: The shipped module file, found relative to this package (build tree or installed).
MODULE_PATH: str = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), _MODULE))

_host._bind(ModuleError, ModuleWarning, LoadError, FunctionInfo, MODULE_PATH)
# Lets go of the shipped module before the interpreter exits (its terminators run then).
atexit.register(_host._shutdown)

Module = _host.Module
Module.__module__ = __name__
sinusfit = _host.sinusfit
angle = _host.angle
set_threads = _host.set_threads
threads = _host.threads

if TYPE_CHECKING:
    from . import dask  # noqa: F401

_Frequencies = Union[float, Sequence[float], npt.NDArray[np.floating[Any]]]


class _NoDefault(enum.Enum):
    """The default of ``axis``: 0 for pandas objects, -1 for everything else (so that an
    explicit ``axis=None`` can be refused)."""

    no_default = "no_default"

    def __repr__(self) -> str:
        return "<no_default>"


_no_default = _NoDefault.no_default
_Axis = Union[SupportsIndex, _NoDefault]


def _axis(axis: Any, ndim: int, name: str) -> int:
    """``axis`` as an index into ``ndim`` dimensions, refused as numpy refuses it."""
    if isinstance(axis, bool) or axis is None:
        raise TypeError(f"{name}: axis must be an integer, not {type(axis).__name__}")
    try:
        index = operator.index(axis)
    except TypeError:
        raise TypeError(f"{name}: axis must be an integer, not {type(axis).__name__}") from None
    if not -ndim <= index < ndim:
        raise np.AxisError(index, ndim, name)
    return index % ndim


def _rate(rate: Any, name: str) -> float:
    value = rate[()] if isinstance(rate, np.ndarray) and rate.ndim == 0 else rate
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name}: the sample rate must be a real number, not {type(rate).__name__}")
    hz = float(value)
    if not (np.isfinite(hz) and hz > 0):
        raise ValueError(f"{name}: the sample rate must be a positive number of Hz, not {hz}")
    return hz


def _frequency_array(freq: Any, name: str) -> npt.NDArray[np.float64]:
    if freq is None or isinstance(freq, (str, bytes)):
        raise TypeError(f"{name}: the frequencies must be real numbers, not {type(freq).__name__}")
    f = np.asarray(freq)
    if f.dtype.kind == "O" and all(
        isinstance(v, numbers.Real) and not isinstance(v, bool) for v in f.flat
    ):
        f = f.astype(np.float64)
    if f.dtype.kind not in "iuf":
        what = type(freq).__name__ if f.ndim == 0 else f"an array of {f.dtype}"
        raise TypeError(f"{name}: the frequencies must be real numbers, not {what}")
    return f.astype(np.float64)


def _frequencies(
    x: Any, rate: Any, freq: Any, axis: Any, name: str = "fit"
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64], int]:
    """Checks a signal (numpy or Dask), a rate, frequencies and an axis for fit and
    sinusfit.dask.fit: gives the frequencies as an array, as angular frequencies per sample
    (flattened and contiguous) and the axis as a non-negative index."""
    if x.ndim == 0:
        raise ValueError(f"{name}: the signal must have at least one dimension")
    if x.dtype.kind not in "biuf":
        raise TypeError(f"{name}: the signal must be real numbers, not {x.dtype}")
    rate = _rate(rate, name)
    f = _frequency_array(freq, name)
    index = _axis(axis, x.ndim, name)
    omegas = np.ascontiguousarray(2 * np.pi * f.ravel() / rate)
    return f, omegas, index


def _check_samples(n: float, index: int, shape: tuple[Any, ...], name: str) -> None:
    if n == 0:
        raise ValueError(f"{name}: the signal has no samples along axis {index} (shape {shape})")


def _pandas(signal: Any) -> Any:
    """The pandas module when ``signal`` is a DataFrame or a Series, otherwise None (pandas is
    not imported for that: an object of it cannot exist unless it has been)."""
    pd = sys.modules.get("pandas")
    if pd is not None and isinstance(signal, (pd.DataFrame, pd.Series)):
        return pd
    return None


def fit(
    signal: npt.ArrayLike, rate: float, freq: _Frequencies, axis: _Axis = _no_default
) -> tuple[Any, Any]:
    """Amplitude and phase of every channel of ``signal`` at each frequency in ``freq``.

    ``signal`` is real, of any number of dimensions, sampled at ``rate`` Hz along ``axis``;
    ``freq`` is a frequency in Hz or a sequence (any shape) of them. Each channel is fitted by
    the module's ``sinusfit`` with the positions 0, 1, ..., N-1 of its samples as the support
    and ``2*pi*f/rate`` as the angular frequency, so ``phi`` is the phase at the first sample:
    the channel is about ``A*cos(2*pi*f*k/rate + phi)`` at sample k.

    ``axis`` is an integer: -1 by default for arrays, 0 for a pandas ``DataFrame`` or
    ``Series`` (their rows are the samples, a DataFrame's columns the channels).

    Returns ``(A, phi)``. For arrays, numpy arrays of shape ``signal.shape`` without ``axis``,
    followed by ``np.shape(freq)``; a 1-D signal and a scalar frequency give numpy scalars
    (``np.float64``), as numpy's reductions do. For a DataFrame and a scalar frequency,
    ``Series`` indexed by the channels; for a sequence of frequencies (even of one),
    ``DataFrame`` s with the channels as index and the frequencies as columns. For a Series,
    ``np.float64`` for a scalar frequency, a ``Series`` indexed by the frequencies otherwise.

    The loop over channels and frequencies runs in the compiled host without the GIL. An error
    raises ``ModuleError``. The module warns (a ``ModuleWarning``, given once) when a
    channel's samples do not sum to zero: that is its test of whole periods, so a DC offset
    draws it too (silence it with ``warnings.catch_warnings``, as below).

    >>> import warnings
    >>> import numpy as np, sinusfit
    >>> k = np.arange(1000)
    >>> x = 1.5 * np.cos(2 * np.pi * 50 * k / 1000 + 0.6)   # 1 s at 1 kHz: 50 whole periods
    >>> A, phi = sinusfit.fit(x, 1000.0, 50.0)
    >>> type(A), round(A, 12), round(phi, 12)
    (<class 'numpy.float64'>, 1.5, 0.6)
    >>> A, phi = sinusfit.fit(np.stack([x, 2 * x]), 1000.0, [50.0, 100.0])
    >>> A.round(12)
    array([[1.5, 0. ],
           [3. , 0. ]])
    >>> with warnings.catch_warnings():                     # the offset draws the warning
    ...     warnings.simplefilter("ignore", sinusfit.ModuleWarning)
    ...     A, phi = sinusfit.fit(x + 0.2, 1000.0, 50.0)
    >>> round(A, 12), round(phi, 12)
    (1.5, 0.6)

    With pandas::

    >>> import pandas as pd
    >>> frame = pd.DataFrame({"L1": x, "L2": x / 2}, index=k / 1000)
    >>> A, phi = sinusfit.fit(frame, 1000.0, 50.0)
    >>> A.round(12)
    L1    1.50
    L2    0.75
    Name: A, dtype: float64
    >>> sinusfit.fit(frame, 1000.0, [50.0])[0].round(12)
        50.0
    L1  1.50
    L2  0.75
    """
    pd = _pandas(signal)
    if pd is not None:
        return _fit_pandas(pd, signal, rate, freq, axis)
    x = np.asarray(signal)
    A, phi = _fit_array(x, rate, freq, -1 if axis is _no_default else axis, 3)
    return A[()], phi[()]


def _fit_array(
    x: npt.NDArray[Any], rate: Any, freq: Any, axis: Any, stacklevel: int
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    f, omegas, index = _frequencies(x, rate, freq, axis)
    _check_samples(x.shape[index], index, x.shape, "fit")
    x = np.moveaxis(x, index, -1)
    outer = x.shape[:-1]
    shape = outer + f.shape
    if x.size == 0:  # no channels: nothing to call the module for
        return np.zeros(shape), np.zeros(shape)
    rows = np.ascontiguousarray(x, dtype=np.float64).reshape(-1, x.shape[-1])
    A, phi = _host._fit(rows, omegas, 0.0, True, stacklevel)  # the warning names fit's caller
    return A.reshape(shape), phi.reshape(shape)


def _fit_pandas(pd: Any, signal: Any, rate: Any, freq: Any, axis: Any) -> tuple[Any, Any]:
    if axis is _no_default:
        axis = 0
    x = signal.to_numpy()
    f = _frequency_array(freq, "fit")
    if f.ndim > 1:
        raise ValueError("fit: for a pandas signal, freq must be a scalar or one-dimensional")
    A, phi = _fit_array(x, rate, f, axis, 4)
    index = _axis(axis, x.ndim, "fit")
    if x.ndim == 1:
        if f.ndim == 0:
            return A[()], phi[()]
        return pd.Series(A, index=f, name="A"), pd.Series(phi, index=f, name="phi")
    channels = signal.axes[1 - index]
    if f.ndim == 0:
        return pd.Series(A, index=channels, name="A"), pd.Series(phi, index=channels, name="phi")
    return pd.DataFrame(A, index=channels, columns=f), pd.DataFrame(phi, index=channels, columns=f)


def __getattr__(name: str) -> Any:
    # sinusfit.dask imports Dask, which takes a while: only when it is asked for.
    if name == "dask":
        import importlib

        return importlib.import_module(".dask", __name__)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


__all__ = [
    "FunctionInfo",
    "LoadError",
    "MODULE_PATH",
    "Module",
    "ModuleError",
    "ModuleWarning",
    "angle",
    "fit",
    "set_threads",
    "sinusfit",
    "threads",
]
