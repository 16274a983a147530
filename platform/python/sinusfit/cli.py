"""The sinusfit command: amplitude and phase of tones in Hz, from text, audio or .npy files.

``main()`` is the console script ``sinusfit`` (and ``python3 -m sinusfit``). Exit status: 0
success (warnings allowed), 1 the module raised an error, 2 bad usage or input, 3 the output
could not be written. pandas, soundfile, tqdm, matplotlib and Dask are imported only by the
runs that need them.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import sys
from typing import Any, NoReturn, Optional, Sequence

import numpy as np
import numpy.typing as npt

EXAMPLES = """\
examples:
  sinusfit --freq 50 --rate 2000 logger.csv              every column at 50 Hz
  sinusfit --freq 50,150 --time time_s --channels ax,ay logger.csv
  sinusfit --scan 40:0.1:60 --plot scan.png hum.wav       a scan, with its plot
  sinusfit --freq 1000 --window 0.5 --hop 0.25 --format csv tone.flac
  sinusfit --freq 50 --rate 1e6 --dask local:4 big.npy    on four local worker processes
  sinusfit --freq 50 --rate 1000 --dask tcp://10.0.0.5:8786 /shared/big.npy
  cat sig.txt | sinusfit --freq 50 --rate 1000 -

files: .csv .tsv .txt (delimited text, read as mexcall reads @FILE; - is standard input),
  .wav .flac .ogg (audio: PCM in the file's integer units, float and Ogg as stored), .npy
  (1-D, or samples x channels). Exit status: 0 success, 1 the module raised an error,
  2 bad usage or input, 3 the output could not be written."""

# Work (samples x channels x frequencies) from which a terminal shows a progress bar.
LONG_WORK = 1e8
DEFAULT_BLOCK = 1 << 21  # samples (rows x channels) read at a time
GRID_TOLERANCE = 1e-6  # of a sample step


class UsageError(Exception):
    """Bad usage or input: status 2."""


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise UsageError(message)


def _parser() -> _Parser:
    p = _Parser(
        prog="sinusfit",
        usage="sinusfit [options] FILE",
        description="Amplitude and phase of tones at known frequencies in Hz, in every channel "
        "of a recording, by the sinusfit module. Phases are at the first sample (position 0).",
        epilog=EXAMPLES,
        formatter_class=argparse.RawDescriptionHelpFormatter,
        add_help=False,
    )
    p.add_argument("file", metavar="FILE", nargs="?", help="the recording; - for standard input")
    g = p.add_argument_group("what to fit")
    g.add_argument("--freq", metavar="F[,F...]",
                   help="frequencies in Hz, e.g. --freq 50,150")
    g.add_argument("--scan", metavar="F0:STEP:F1",
                   help="the frequencies F0 + i*STEP for i = 0 ... round((F1 - F0)/STEP), in Hz, "
                   "e.g. --scan 45:0.5:55")
    g.add_argument("--rate", metavar="HZ",
                   help="the sample rate of a text or .npy file, e.g. --rate 2000 (audio: from the file)")
    g.add_argument("--channels", metavar="SEL",
                   help="columns by header name or 1-based number, or audio channels by number, "
                   'e.g. --channels ax,3 or --channels \'"x, y",az\' (default: all but --time)')
    g.add_argument("--time", metavar="COL",
                   help="a column of times in seconds: sample k sits at position "
                   "round((t_k - t_0) * rate); the rate defaults to 1/the median step, "
                   "e.g. --time time_s")
    g.add_argument("--window", metavar="SEC",
                   help="fit consecutive whole windows of SEC seconds, e.g. --window 1")
    g.add_argument("--hop", metavar="SEC",
                   help="the step between window starts (default: the window), e.g. --hop 0.5")
    g = p.add_argument_group("output")
    g.add_argument("--format", choices=("table", "csv", "json"), default="table",
                   help="table (default, to read), csv or json (exact numbers), e.g. --format csv")
    g.add_argument("--plot", metavar="OUT.png|OUT.svg",
                   help="draw the result into a PNG or SVG file, e.g. --plot scan.svg")
    g.add_argument("--warnings", choices=("on", "off", "error"), default="on",
                   help="on (default) prints them; off drops them; error makes the first one an "
                   "error (status 1), e.g. --warnings off")
    g.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                   help="a progress bar on standard error when it is a terminal: by default for "
                   "long work; --progress for any, --no-progress for none")
    g = p.add_argument_group("how")
    g.add_argument("--dask", metavar="ADDRESS|local:N",
                   help="fit the blocks on a Dask cluster: a scheduler's address (the workers read "
                   "the file: a shared file system) or N local worker processes, "
                   "e.g. --dask local:4 or --dask tcp://10.0.0.5:8786")
    g.add_argument("--threads", metavar="N", type=int,
                   help="the runtime's worker threads for one call, e.g. --threads 4")
    g.add_argument("--block", metavar="N", type=int,
                   help=f"samples read at a time, over all channels (default {DEFAULT_BLOCK}), "
                   "e.g. --block 100000")
    g.add_argument("--help", "-h", action="store_true", help="print this help and exit")
    g.add_argument("--version", action="store_true", help="print 'sinusfit VERSION' and exit")
    return p


def _number(text: str, what: str, positive: bool = True) -> float:
    try:
        x = float(text)
    except ValueError:
        raise UsageError(f"{what}: '{text}' is not a number") from None
    if not math.isfinite(x) or (positive and x <= 0):
        raise UsageError(f"{what}: {text} is not a {'positive ' if positive else ''}finite number")
    return x


def _frequencies(args: argparse.Namespace) -> npt.NDArray[Any]:
    if (args.freq is None) == (args.scan is None):
        raise UsageError("give exactly one of --freq and --scan")
    if args.freq is not None:
        items = [s.strip() for s in args.freq.split(",")]
        return np.array([_number(s, "--freq", positive=False) for s in items])
    parts = args.scan.split(":")
    if len(parts) != 3:
        raise UsageError(f"--scan '{args.scan}': give F0:STEP:F1")
    f0, f1 = (_number(parts[k], "--scan", positive=False) for k in (0, 2))
    step = _number(parts[1], "--scan step", positive=False)
    if step == 0:
        raise UsageError("--scan: the step is 0")
    count = round((f1 - f0) / step) + 1
    if count < 1:
        raise UsageError(f"--scan '{args.scan}': the step goes away from F1")
    if count > 10_000_000:
        raise UsageError(f"--scan '{args.scan}': {count} frequencies, more than 10000000")
    return f0 + np.arange(count) * step


def _format_number(x: float) -> Any:
    """A number for JSON: exact (repr), with NaN and the infinities as strings, as mexcall writes."""
    x = float(x)
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "Inf" if x > 0 else "-Inf"
    return x


def _table(rows: list[dict[str, Any]], windows: bool) -> str:
    keys = ["channel"] + (["start_s"] if windows else []) + ["freq_hz", "amplitude", "phase_rad"]
    fmt = {"start_s": ".10g", "freq_hz": ".10g", "amplitude": ".6g", "phase_rad": ".6g"}
    cells = [keys] + [[str(r["channel"])] + [format(r[k], fmt[k]) for k in keys[1:]] for r in rows]
    widths = [max(len(row[k]) for row in cells) for k in range(len(keys))]
    lines = []
    for row in cells:
        parts = [row[0].ljust(widths[0])] + [v.rjust(w) for v, w in zip(row[1:], widths[1:])]
        lines.append("  ".join(parts).rstrip())
    return "\n".join(lines) + "\n"


def _csv(rows: list[dict[str, Any]], windows: bool) -> str:
    import csv
    import io

    keys = ["channel", "freq_hz", "amplitude", "phase_rad"] + (["start_s"] if windows else [])
    out = io.StringIO()
    w = csv.writer(out, lineterminator="\n")
    w.writerow(keys)
    for r in rows:
        w.writerow([r["channel"]] + [repr(float(r[k])) for k in keys[1:]])
    return out.getvalue()


def _json(file: str, rate: float, rows: list[dict[str, Any]],
          warned: list[dict[str, Any]]) -> str:
    def clean(d: dict[str, Any]) -> dict[str, Any]:
        return {k: v if isinstance(v, str) else _format_number(v) for k, v in d.items()}

    doc = {"file": file, "rate": _format_number(rate), "results": [clean(r) for r in rows],
           "warnings": [clean(w) for w in warned]}
    return json.dumps(doc) + "\n"


def _select(source: Any, args: argparse.Namespace) -> tuple[Optional[int], list[int]]:
    from ._readers import parse_selector, resolve

    tcol = None
    if args.time is not None:
        if source.rate is not None:
            raise UsageError(f"{source.name}: --time needs a text or .npy file with a column of times")
        picks = parse_selector(args.time, "--time")
        if len(picks) != 1:
            raise UsageError(f"--time '{args.time}': give one column")
        tcol = resolve(picks, source.names, source.header, source.name)[0]
    if args.channels is not None:
        cols = resolve(parse_selector(args.channels), source.names, source.header, source.name)
    else:
        cols = [c for c in range(len(source.names)) if c != tcol]
    if not cols:
        raise UsageError(f"{source.name}: no channels to fit")
    return tcol, cols


def _positions(source: Any, tcol: int, rate: Optional[float]) -> tuple[npt.NDArray[Any], float, float]:
    """The positions from the time column, its first time and the rate."""
    step = DEFAULT_BLOCK // max(1, len(source.names))  # a block at a time: a wide .npy stays on disk
    t = np.concatenate([source.read(r0, min(r0 + step, source.length), [tcol])[0]
                        for r0 in range(0, source.length, step)])
    if np.iscomplexobj(t):
        raise UsageError(f"{source.name}: the time column holds complex numbers")
    t = np.asarray(t, dtype=np.float64)
    if not np.isfinite(t[0]):
        raise UsageError(f"{source.where(0)}: the time {t[0]!r} is not a finite number")
    d = np.diff(t)
    bad = np.flatnonzero(~(d > 0))
    if bad.size:
        k = int(bad[0]) + 1
        raise UsageError(f"{source.where(k)}: the time {t[k]!r} is not after the time above it "
                         f"({t[k - 1]!r})")
    if rate is None:
        if t.size < 2:
            raise UsageError(f"{source.name}: one sample: give --rate HZ")
        rate = float(1 / np.median(d))
    t0 = float(t[0])
    exact = (t - t0) * rate
    positions = np.round(exact)
    off = np.abs(exact - positions)
    bad = np.flatnonzero(~(off <= GRID_TOLERANCE))
    if bad.size:
        k = int(bad[0])
        raise UsageError(f"{source.where(k)}: the time {t[k]!r} is {off[k]:.3g} of a sample step "
                         f"off the grid of {rate!r} Hz from {t0!r} (at most {GRID_TOLERANCE} allowed)")
    return positions, t0, rate


def _windows(args: argparse.Namespace, rate: float, last: float) -> tuple[npt.NDArray[Any], npt.NDArray[Any], npt.NDArray[Any]]:
    """The windows as positions [lo, hi) and their start offsets in seconds from t_0."""
    if args.window is None:
        if args.hop is not None:
            raise UsageError("--hop needs --window")
        return np.array([-np.inf]), np.array([np.inf]), np.zeros(1)
    win = _number(args.window, "--window")
    hop = _number(args.hop, "--hop") if args.hop is not None else win
    span = last + 1  # positions 0 .. last cover (last + 1) / rate seconds
    if win * rate > span + GRID_TOLERANCE:
        raise UsageError(f"--window {args.window}: longer than the signal ({span / rate!r} s)")
    count = math.floor((span + GRID_TOLERANCE - win * rate) / (hop * rate)) + 1
    if count > 10_000_000:
        raise UsageError(f"--window {args.window} --hop {hop!r}: {count} windows, more than 10000000")
    starts = np.arange(count) * hop
    lo = np.ceil(starts * rate - GRID_TOLERANCE)
    hi = np.ceil((starts + win) * rate - GRID_TOLERANCE)
    return lo, hi, starts


def _plot(path: str, file: str, freqs: npt.NDArray[Any], scan: bool, names: list[str],
          result: Any, starts: Optional[npt.NDArray[Any]]) -> None:
    from ._plot import draw

    draw(path, file, freqs, scan, names, result, starts)


def _progress(args: argparse.Namespace, work: float, total: int) -> Any:
    if args.progress is False or not sys.stderr.isatty():
        return None
    if args.progress is None and work < LONG_WORK:
        return None
    from tqdm import tqdm

    return tqdm(total=total, unit="block", file=sys.stderr, leave=False, dynamic_ncols=True)


def run(argv: Optional[Sequence[str]] = None) -> int:
    args = _parser().parse_args(argv)
    if args.help:
        sys.stdout.write(_parser().format_help())
        return 0
    if args.version:
        import sinusfit

        sys.stdout.write(f"sinusfit {getattr(sinusfit, '__version__', 'unknown')}\n")
        return 0
    if args.file is None:
        raise UsageError("no FILE given")
    freqs = _frequencies(args)
    if args.plot is not None and os.path.splitext(args.plot)[1].lower() not in (".png", ".svg"):
        raise UsageError(f"--plot {args.plot}: the file must end in .png or .svg")
    if args.threads is not None and not 1 <= args.threads <= 1024:
        raise UsageError(f"--threads {args.threads}: give 1 to 1024")
    if args.block is not None and args.block < 1:
        raise UsageError(f"--block {args.block}: give a positive number of samples")
    if args.dask is not None and args.dask.startswith("local:"):
        n = args.dask[6:]
        if not (n.isascii() and n.isdigit() and 1 <= int(n) <= 1024):
            raise UsageError(f"--dask {args.dask}: give local:N with N from 1 to 1024")

    import sinusfit

    from . import _blocks
    from ._readers import InputError, open_source

    try:
        source = open_source(args.file)
        tcol, cols = _select(source, args)
        rate = None
        if source.rate is not None:
            if args.rate is not None:
                raise UsageError(f"{source.name}: --rate: an audio file's rate comes from the file "
                                 f"({source.rate:g} Hz)")
            rate = source.rate
        elif args.rate is not None:
            rate = _number(args.rate, "--rate")
        if source.length == 0:
            raise UsageError(f"{source.name}: no samples")
        positions, t0 = None, 0.0
        if tcol is not None:
            positions, t0, rate = _positions(source, tcol, rate)
        if rate is None:
            raise UsageError(f"{source.name}: the sample rate is not known: give --rate HZ or --time COL")
    except InputError as e:
        raise UsageError(str(e)) from None
    last = float(positions[-1]) if positions is not None else float(source.length - 1)
    lo, hi, starts = _windows(args, rate, last)
    windowed = args.window is not None
    if args.threads is not None:
        sinusfit.set_threads(args.threads)

    omegas = np.ascontiguousarray(2 * np.pi * freqs / rate)
    block = args.block or max(1, DEFAULT_BLOCK // len(cols))
    plan = _blocks.Plan(cols, omegas, lo, hi, positions, block)
    nblocks = len(_blocks.blocks(plan, source.length))
    overlap = float(np.max(hi - lo)) * lo.size / max(last + 1, 1) if windowed else 1.0
    bar = _progress(args, source.length * len(cols) * freqs.size * max(overlap, 1.0), nblocks)
    done = bar.update if bar is not None else None
    try:
        if args.dask is not None:
            result = _blocks.fit_dask(source, plan, freqs.size, args.dask, done)
        else:
            result = _blocks.fit_here(source, plan, freqs.size, done)
    except InputError as e:
        raise UsageError(str(e)) from None
    finally:
        if bar is not None:
            bar.close()

    names = [source.names[c] for c in cols]
    rows: list[dict[str, Any]] = []
    warned: list[dict[str, Any]] = []
    decided = _blocks.warnings_for(result.S, result.n) if args.warnings != "off" else {}
    for c, name in enumerate(names):
        for w in range(lo.size):
            if result.n[w] == 0:
                continue  # a window inside a gap
            start = t0 + float(starts[w])
            for f, freq in enumerate(freqs):
                row: dict[str, Any] = {"channel": name, "freq_hz": float(freq),
                                       "amplitude": float(result.A[c, w, f]),
                                       "phase_rad": float(result.phi[c, w, f])}
                if windowed:
                    row["start_s"] = start
                rows.append(row)
                for text in decided.get((c, w), []):
                    where = f"{name} {freq:.10g} Hz" + (f" {start:.10g} s" if windowed else "")
                    if args.warnings == "error":
                        sys.stderr.write(f"error: {where}: {text}\n")
                        return 1
                    entry = {"channel": name, "freq_hz": float(freq)}
                    if windowed:
                        entry["start_s"] = start
                    entry["text"] = text
                    warned.append(entry)
                    sys.stderr.write(f"warning: {where}: {text}\n")

    if args.format == "json":
        out = _json(args.file, rate, rows, warned)
    elif args.format == "csv":
        out = _csv(rows, windowed)
    else:
        out = _table(rows, windowed)
    try:
        sys.stdout.write(out)
        sys.stdout.flush()
    except OSError as e:
        _quiet_stdout()
        sys.stderr.write(f"sinusfit: the output could not be written: {e.strerror or e}\n")
        return 3
    if args.plot is not None:
        try:
            _plot(args.plot, args.file, freqs, args.scan is not None, names, result,
                  t0 + starts if windowed else None)
        except OSError as e:
            sys.stderr.write(f"sinusfit: {args.plot}: the plot could not be written: {e.strerror or e}\n")
            return 3
    return 0


def _quiet_stdout() -> None:
    # After a failed write the interpreter's own flush at exit would complain again.
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
    except (OSError, ValueError):
        pass


def main(argv: Optional[Sequence[str]] = None) -> int:
    """The console script: runs the command and exits with its status."""
    import sinusfit

    try:
        status = run(argv)
    except UsageError as e:
        sys.stderr.write(f"sinusfit: {e}\nusage: sinusfit [options] FILE  (sinusfit --help)\n")
        status = 2
    except sinusfit.ModuleError as e:
        sys.stderr.write(f"error: {e}\n")
        status = 1
    except MemoryError:
        sys.stderr.write("error: out of memory\n")
        status = 1
    except KeyboardInterrupt:
        sys.stderr.write("sinusfit: interrupted\n")
        status = 130
    sys.exit(status)
