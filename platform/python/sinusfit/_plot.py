"""The sinusfit command's pictures, drawn with matplotlib's non-interactive Agg backend."""

from __future__ import annotations

import os
from typing import Any, Optional

import numpy as np
import numpy.typing as npt


def draw(path: str, file: str, freqs: npt.NDArray[Any], scan: bool, names: list[str], result: Any,
         starts: Optional[npt.NDArray[Any]]) -> None:
    """A scan: amplitude against frequency per channel, its peak marked and labelled. Windows:
    amplitude and phase against time per channel (and frequency). Single frequencies: the
    amplitudes per channel and frequency, as bars."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    # Text stays text in an SVG (not paths), so it can be searched and restyled.
    matplotlib.rcParams["svg.fonttype"] = "none"
    title = f"sinusfit: {file}"
    A, phi, n = result.A, result.phi, result.n
    many = len(freqs) > 1
    if starts is not None:
        keep = n > 0
        fig, (top, bottom) = plt.subplots(2, 1, sharex=True, figsize=(8, 6))
        for c, name in enumerate(names):
            for f, freq in enumerate(freqs):
                label = f"{name} {freq:g} Hz" if many else name
                top.plot(starts[keep], A[c, keep, f], marker=".", label=label)
                bottom.plot(starts[keep], phi[c, keep, f], marker=".", label=label)
        top.set_ylabel("Amplitude")
        bottom.set_ylabel("Phase (rad)")
        bottom.set_xlabel("Time (s)")
        top.legend(fontsize="small")
        top.set_title(title)
    elif scan:
        fig, ax = plt.subplots(figsize=(8, 5))
        for c, name in enumerate(names):
            a = A[c, 0, :]
            (line,) = ax.plot(freqs, a, label=name)
            if np.any(np.isfinite(a)):
                k = int(np.nanargmax(a))
                ax.plot([freqs[k]], [a[k]], "o", color=line.get_color())
                ax.annotate(f"{name}: {freqs[k]:g} Hz, {a[k]:.6g}", (freqs[k], a[k]),
                            textcoords="offset points", xytext=(6, 6), fontsize="small")
        ax.set_xlabel("Frequency (Hz)")
        ax.set_ylabel("Amplitude")
        ax.legend(fontsize="small")
        ax.set_title(title)
    else:
        fig, ax = plt.subplots(figsize=(max(5, 1 + 0.6 * len(names) * len(freqs)), 4.5))
        width = 0.8 / len(freqs)
        x = np.arange(len(names))
        for f, freq in enumerate(freqs):
            ax.bar(x + (f - (len(freqs) - 1) / 2) * width, A[:, 0, f], width, label=f"{freq:g} Hz")
        ax.set_xticks(x, names)
        ax.set_xlabel("Channel")
        ax.set_ylabel("Amplitude")
        ax.legend(fontsize="small")
        ax.set_title(title)
    fig.tight_layout()
    fmt = os.path.splitext(path)[1].lower().lstrip(".")
    try:
        fig.savefig(path, format=fmt)
    finally:
        plt.close(fig)
