"""``fit`` for signals held in a ``dask.array``, larger than one machine's memory.

Each chunk along the time axis is fitted by the module on whichever worker holds it, with the
chunk's own global sample positions as its support, so every chunk's phase is measured from the
same first sample. With N_j samples in chunk j and its fit (A_j, phi_j), the chunk's correlation
sum is ``C_j = (A_j * N_j / 2) * exp(1j * phi_j)``; the whole signal's is ``C = sum_j C_j``, so
``A = 2*|C|/N`` and ``phi = atan2(C.imag, C.real)`` equal one call on the whole signal to
rounding. That combination is the only piece of the estimate computed outside the module.

The per-chunk warnings are dropped (a chunk rarely spans whole periods). The whole-periods
warning is decided once, on the total sum of each channel's samples, by the module itself.
"""

from __future__ import annotations

import math
from typing import Any

import numpy as np
import numpy.typing as npt

from . import _Axis, _check_samples, _Frequencies, _frequencies, _host, _no_default

__all__ = ["fit"]


def _chunk_sums(
    block: npt.NDArray[Any], omegas: npt.NDArray[np.float64], block_info: Any = None
) -> npt.NDArray[np.complex128]:
    # One chunk, on a worker: its correlation sums C_j, shape (..., 1, K). An empty chunk
    # (after concatenate, slicing or explicit chunks) adds nothing.
    start = block_info[0]["array-location"][-1][0]
    outer, n = block.shape[:-1], block.shape[-1]
    if block.size == 0:
        return np.zeros(outer + (1, omegas.size), dtype=np.complex128)
    rows = np.ascontiguousarray(block, dtype=np.float64).reshape(math.prod(outer), n)
    A, phi = _host._fit(rows, omegas, float(start), False, 1)
    C: npt.NDArray[np.complex128] = (A * (n / 2)) * np.exp(1j * phi)
    return C.reshape(outer + (1, omegas.size))


def fit(
    x: Any, rate: float, freq: _Frequencies, axis: _Axis = _no_default
) -> tuple[npt.NDArray[np.float64] | np.float64, npt.NDArray[np.float64] | np.float64]:
    """``sinusfit.fit`` for a ``dask.array`` ``x``: the same arguments and results.

    The chunks are fitted where they are (on a ``distributed`` cluster when a ``Client`` is
    active, otherwise by Dask's default scheduler) and combined as the module's sums; the
    results, ``(A, phi)`` of shape ``x.shape`` without ``axis`` (an integer, -1 by default)
    followed by ``np.shape(freq)``, are computed numpy arrays (``np.float64`` for a 1-D signal
    and a scalar frequency). Positions are 0..N-1 over the whole signal, so ``phi`` is the
    phase at its first sample. For a signal whose component at ``freq`` dominates, they agree
    with one call on the whole signal to about 1e-15. The chunk sizes must be known: after
    boolean indexing or ``from_delayed``, call ``x.compute_chunk_sizes()`` first.

    Example (a cluster of two worker processes on this machine; without a ``Client`` the same
    call runs on Dask's default scheduler)::

        >>> import numpy as np, dask.array as da
        >>> from distributed import Client, LocalCluster
        >>> import sinusfit.dask
        >>> cluster = LocalCluster(n_workers=2, threads_per_worker=1)  # doctest: +SKIP
        >>> client = Client(cluster)  # doctest: +SKIP
        >>> k = da.arange(4_000_000, chunks=500_000)
        >>> x = 1.5 * da.cos(2 * np.pi * 50 * k / 1000.0 + 0.6)
        >>> A, phi = sinusfit.dask.fit(x, 1000.0, 50.0)
        >>> round(A, 9), round(phi, 9)
        (1.5, 0.6)
    """
    import dask
    import dask.array as da

    x = da.asarray(x)
    f, omegas, index = _frequencies(x, rate, freq, -1 if axis is _no_default else axis,
                                    "sinusfit.dask.fit")
    if any(math.isnan(size) for size in x.shape):
        raise ValueError(
            "sinusfit.dask.fit: the signal's chunk sizes are unknown (as after boolean indexing "
            "or from_delayed); call x.compute_chunk_sizes() first"
        )
    _check_samples(x.shape[index], index, x.shape, "sinusfit.dask.fit")
    x = da.moveaxis(x, index, -1)
    outer = x.shape[:-1]
    n = x.shape[-1]
    k = omegas.size
    chunk_sums = da.map_blocks(
        _chunk_sums,
        x,
        omegas,
        dtype=np.complex128,
        new_axis=x.ndim,
        chunks=x.chunks[:-1] + ((1,) * len(x.chunks[-1]), (k,)),
        meta=np.empty((0,) * (x.ndim + 1), dtype=np.complex128),
    )
    C, totals = dask.compute(chunk_sums.sum(axis=-2), x.sum(axis=-1, dtype=np.float64))
    # The module decides the whole-periods warning on one sample per channel, its total.
    totals = np.ascontiguousarray(np.reshape(totals, (-1, 1)), dtype=np.float64)
    if totals.size:
        _host._fit(totals, np.zeros(1), 0.0, True, 2)
    A = 2 * np.abs(C) / n
    phi = np.arctan2(C.imag, C.real)
    return A.reshape(outer + f.shape)[()], phi.reshape(outer + f.shape)[()]
