"""The sinusfit command's fit of a source, a block of rows at a time.

Each block is fitted by the module with its samples' own global positions, one call per
channel, window and frequency. A call's correlation sum is C_j = (A_j * N_j / 2) * exp(1j * phi_j);
the blocks' sums are added with a compensated (Neumaier) sum, so the total is the whole
signal's C to rounding and A = 2*|C|/N, phi = atan2(Im C, Re C). The same function sums a
block in this process or on a Dask worker. The per-block warnings are dropped; the
whole-periods warning is decided once per channel and window, by the module, on the total of
the samples.
"""

from __future__ import annotations

import warnings
from typing import Any, Callable, Iterable, NamedTuple, Optional

import numpy as np
import numpy.typing as npt

import sinusfit

from ._readers import Source


class Plan(NamedTuple):
    """What to fit: the columns, the angular frequencies (radians per sample), the windows as
    ranges of positions [lo, hi), and the positions of the rows (None: 0, 1, ..., N-1)."""

    cols: list[int]
    omegas: npt.NDArray[Any]
    lo: npt.NDArray[Any]
    hi: npt.NDArray[Any]
    positions: Optional[npt.NDArray[Any]]
    block: int


class Sums(NamedTuple):
    """One block's part: C (channels, windows, frequencies), the samples' sums (channels,
    windows) and the sample counts (windows), for the windows first .. first+count-1."""

    first: int
    C: npt.NDArray[Any]
    S: npt.NDArray[Any]
    n: npt.NDArray[Any]


def blocks(plan: Plan, length: int) -> list[tuple[int, int, int, int]]:
    """Each block's rows r0..r1-1 and the windows w0..w1-1 that meet it."""
    out = []
    for r0 in range(0, length, plan.block):
        r1 = min(r0 + plan.block, length)
        if plan.positions is None:
            p0, p1 = float(r0), float(r1 - 1)
        else:
            p0, p1 = float(plan.positions[r0]), float(plan.positions[r1 - 1])
        w0 = int(np.searchsorted(plan.hi, p0, side="right"))
        w1 = int(np.searchsorted(plan.lo, p1, side="right"))
        if w1 > w0:
            out.append((r0, r1, w0, w1))
    return out


def block_sums(source: Source, plan: Plan, r0: int, r1: int, w0: int, w1: int,
               positions: Optional[npt.NDArray[Any]] = None) -> Sums:
    """The sums of rows r0..r1-1 for the windows w0..w1-1 (positions: those rows' positions,
    when they are not r0..r1-1)."""
    x = source.read(r0, r1, plan.cols)
    if positions is None:
        positions = plan.positions[r0:r1] if plan.positions is not None else None
    pos = np.arange(r0, r1, dtype=np.float64) if positions is None else positions
    channels, frequencies, count = x.shape[0], plan.omegas.size, w1 - w0
    C = np.zeros((channels, count, frequencies), dtype=np.complex128)
    S = np.zeros((channels, count), dtype=x.dtype)
    n = np.zeros(count, dtype=np.int64)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", sinusfit.ModuleWarning)
        for j in range(count):
            i0 = int(np.searchsorted(pos, plan.lo[w0 + j], side="left"))
            i1 = int(np.searchsorted(pos, plan.hi[w0 + j], side="left"))
            if i1 <= i0:
                continue
            n[j] = i1 - i0
            support = pos[i0:i1]
            for c in range(channels):
                target = x[c, i0:i1]
                S[c, j] = np.sum(target)
                for f in range(frequencies):
                    A, phi = sinusfit.sinusfit(target, support, float(plan.omegas[f]))
                    C[c, j, f] = (A * (n[j] / 2)) * np.exp(1j * phi)
    return Sums(w0, C, S, n)


class Compensated:
    """Neumaier's compensated sum, element by element, of real or complex arrays."""

    def __init__(self, shape: tuple[int, ...], dtype: Any) -> None:
        self.s = np.zeros(shape, dtype=dtype)
        self.c = np.zeros(shape, dtype=dtype)

    @staticmethod
    def _parts(s: npt.NDArray[Any], c: npt.NDArray[Any], x: npt.NDArray[Any]) -> tuple[npt.NDArray[Any], npt.NDArray[Any]]:
        t = s + x
        big = np.abs(s) >= np.abs(x)
        c = c + np.where(big, (s - t) + x, (x - t) + s)
        return t, c

    def add(self, index: Any, x: npt.NDArray[Any]) -> None:
        s, c = self.s[index], self.c[index]
        if np.iscomplexobj(s):
            tr, cr = self._parts(s.real, c.real, x.real)
            ti, ci = self._parts(s.imag, c.imag, x.imag)
            self.s[index], self.c[index] = tr + 1j * ti, cr + 1j * ci
        else:
            self.s[index], self.c[index] = self._parts(s, c, x)

    def total(self) -> npt.NDArray[Any]:
        return self.s + self.c


class Result(NamedTuple):
    A: npt.NDArray[Any]  # (channels, windows, frequencies)
    phi: npt.NDArray[Any]
    n: npt.NDArray[Any]  # (windows,)
    S: npt.NDArray[Any]  # (channels, windows): the samples' sums


def combine(parts: Iterable[Sums], channels: int, windows: int, frequencies: int,
            complex_samples: bool, done: Optional[Callable[[], None]] = None) -> Result:
    """Adds the blocks' sums, in the order given."""
    C = Compensated((channels, windows, frequencies), np.complex128)
    S = Compensated((channels, windows), np.complex128 if complex_samples else np.float64)
    n = np.zeros(windows, dtype=np.int64)
    for p in parts:
        k = slice(p.first, p.first + p.n.size)
        C.add((slice(None), k), p.C)
        S.add((slice(None), k), p.S.astype(S.s.dtype))
        n[k] += p.n
        if done:
            done()
    total = C.total()
    with np.errstate(invalid="ignore", divide="ignore"):
        A = 2 * np.abs(total) / n[None, :, None]
    phi = np.arctan2(total.imag, total.real)
    return Result(A, phi, n, S.total())


def fit_here(source: Source, plan: Plan, frequencies: int,
             done: Optional[Callable[[], None]] = None) -> Result:
    parts = (block_sums(source, plan, *b) for b in blocks(plan, source.length))
    return combine(parts, len(plan.cols), plan.lo.size, frequencies, _complex(source), done)


def _complex(source: Source) -> bool:
    dtype = getattr(source, "dtype", None)
    if dtype is None:
        dtype = getattr(getattr(source, "data", None), "dtype", np.dtype(np.float64))
    return np.dtype(dtype).kind == "c"


def fit_dask(source: Source, plan: Plan, frequencies: int, address: str,
             done: Optional[Callable[[], None]] = None) -> Result:
    """The same sums on a Dask cluster: ADDRESS, or local:N for N worker processes here. The
    workers read their blocks from the file (text is sent to them, parsed)."""
    from distributed import Client, LocalCluster, as_completed

    cluster = None
    if address.startswith("local:"):
        cluster = LocalCluster(n_workers=int(address[6:]), threads_per_worker=1,
                               processes=True, dashboard_address=":0")
        client = Client(cluster)
    else:
        client = Client(address, timeout=30)
    try:
        bs = blocks(plan, source.length)
        # The positions travel with their block; the plan without them.
        light = plan._replace(positions=None)
        shared = client.scatter(source, broadcast=True) if hasattr(source, "data") else source
        futures = [
            client.submit(block_sums, shared, light, r0, r1, w0, w1,
                          None if plan.positions is None else plan.positions[r0:r1],
                          pure=False)
            for r0, r1, w0, w1 in bs]
        if done:
            for _ in as_completed(futures):
                done()
        results = client.gather(futures)  # in block order, as on one machine
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    return combine(results, len(plan.cols), plan.lo.size, frequencies, _complex(source))


def warnings_for(S: npt.NDArray[Any], n: npt.NDArray[Any]) -> dict[tuple[int, int], list[str]]:
    """The module's warnings for each channel and window that has samples, decided on the
    total of its samples (its whole-periods test reads nothing else)."""
    out: dict[tuple[int, int], list[str]] = {}
    one = np.zeros(1)
    for c in range(S.shape[0]):
        for w in range(S.shape[1]):
            if n[w] == 0:
                continue
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always", sinusfit.ModuleWarning)
                sinusfit.sinusfit(np.array([S[c, w]]), one, 0.0)
            texts = [str(m.message) for m in caught if issubclass(m.category, sinusfit.ModuleWarning)]
            if texts:
                out[(c, w)] = texts
    return out
