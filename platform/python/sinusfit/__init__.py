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
fit(signal, rate, freq, axis=-1)
    For signals in Hz: every channel of an N-D signal at one or several frequencies.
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

Example::

    >>> import numpy as np, sinusfit
    >>> s = np.arange(8.0)
    >>> sinusfit.sinusfit(3 * np.cos(np.pi / 4 * s + 0.5), s, np.pi / 4)
    (3.0, 0.5)
"""

from __future__ import annotations

import atexit
import os
from typing import TYPE_CHECKING, Any, NamedTuple, Sequence, Union

import numpy as np
import numpy.typing as npt


class _Diagnostic:
    """What ModuleError and ModuleWarning share: the module's text and its identifier, kept
    through pickling (Dask sends them between processes)."""

    def __init__(self, message: str, identifier: str = "") -> None:
        super().__init__(message)
        self.message = message
        self.identifier = identifier

    def __reduce__(self) -> Any:
        return (type(self), (self.message, self.identifier))


class ModuleError(_Diagnostic, RuntimeError):
    """An error the module or the runtime raised during a call.

    ``str(error)`` and ``error.message`` are the module's text exactly; ``error.identifier`` is
    ``"function:category"``, for example ``"sinusfit:error"`` (the module's own error),
    ``"sinusfit:undefinedArgument"`` (an input was not supplied) or ``"angle:sizeMismatch"``.
    """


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

_Frequencies = Union[float, Sequence[float], npt.NDArray[np.floating]]


def _frequencies(x: Any, rate: float, freq: _Frequencies) -> tuple[np.ndarray, np.ndarray]:
    """Checks a signal (numpy or Dask) and a rate for fit and sinusfit.dask.fit, and gives the
    frequencies as an array and as angular frequencies per sample, flattened and contiguous."""
    if x.ndim == 0:
        raise ValueError("fit: the signal must have at least one dimension")
    if x.dtype.kind not in "biuf":
        raise TypeError(f"fit: the signal must be real numbers, not {x.dtype}")
    rate = float(rate)
    if not (np.isfinite(rate) and rate > 0):
        raise ValueError(f"fit: the sample rate must be a positive number of Hz, not {rate}")
    f = np.asarray(freq, dtype=np.float64)
    omegas = np.ascontiguousarray(2 * np.pi * f.ravel() / rate)
    return f, omegas


def fit(
    signal: npt.ArrayLike, rate: float, freq: _Frequencies, axis: int = -1
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """Amplitude and phase of every channel of ``signal`` at each frequency in ``freq``.

    ``signal`` is real, of any number of dimensions, sampled at ``rate`` Hz along ``axis``;
    ``freq`` is a frequency in Hz or a sequence (any shape) of them. Each channel is fitted by
    the module's ``sinusfit`` with the positions 0, 1, ..., N-1 of its samples as the support
    and ``2*pi*f/rate`` as the angular frequency, so ``phi`` is the phase at the first sample:
    the channel is about ``A*cos(2*pi*f*k/rate + phi)`` at sample k.

    Returns ``(A, phi)``, numpy arrays of shape ``signal.shape`` without ``axis``, followed by
    ``np.shape(freq)``: 0-D arrays for a 1-D signal and a scalar frequency. The loop over
    channels and frequencies runs in the compiled host without the GIL. The module's warning
    that a channel does not span whole periods is given once (a ``ModuleWarning``); an error
    raises ``ModuleError``.
    """
    x = np.asarray(signal)
    f, omegas = _frequencies(x, rate, freq)
    x = np.moveaxis(x, axis, -1)
    outer = x.shape[:-1]
    rows = np.ascontiguousarray(x, dtype=np.float64).reshape(-1, x.shape[-1])
    A, phi = _host._fit(rows, omegas, 0.0, True, 2)
    return A.reshape(outer + f.shape), phi.reshape(outer + f.shape)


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
