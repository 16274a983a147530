"""The files the sinusfit command reads: delimited text, audio and .npy, each as a source of
blocks of samples (rows) by channels (columns).

Text follows mexcall's rules: comma, tab, semicolon or blank delimiters found on the first line
with fields, RFC 4180 quotes, ``#``/``%`` comments, a header only on the first line that is not
a comment. pandas parses the numbers of a well-formed file; anything it cannot take as is (a
fault, a complex number, a NaN that might be a short row) goes through the reader below, which
names the line, column and field of a fault as mexcall does.
"""

from __future__ import annotations

import os
import re
import sys
from typing import Any, Iterator, NamedTuple, Optional, Sequence

import numpy as np
import numpy.typing as npt

TEXT_SUFFIXES = (".csv", ".tsv", ".txt")
AUDIO_SUFFIXES = (".wav", ".flac", ".ogg")
FORMATS = ".csv, .tsv, .txt (delimited text), .wav, .flac, .ogg (audio) and .npy"


class InputError(Exception):
    """A fault in a file or in what was asked of it: exit status 2."""


def shown(s: str) -> str:
    """A field or name as shown in a message: at most 40 characters, control characters as ?."""
    out = s[:40] + ("..." if len(s) > 40 else "")
    return "".join("?" if ord(c) < 0x20 or c == "\x7f" else c for c in out)


def plural(n: int, word: str) -> str:
    return f"{n} {word}{'' if n == 1 else 's'}"


# ---- column selectors ----


class Pick(NamedTuple):
    number: int  # 1-based; 0 for a name
    name: Optional[str]


def parse_selector(selector: str, what: str = "--channels") -> list[Pick]:
    """A comma-separated list: digits are a column number (from 1), other text a header name
    (blanks trimmed), and "NAME" in double quotes a name that may hold a comma."""
    picks: list[Pick] = []
    i, n = 0, len(selector)

    def fail(detail: str) -> None:
        raise InputError(f"{what} '{shown(selector)}': {detail}")

    while True:
        while i < n and selector[i] in " \t":
            i += 1
        if i < n and selector[i] == '"':
            name = []
            i += 1
            while True:
                if i == n:
                    fail("a quoted name is not closed")
                if selector[i] == '"':
                    if i + 1 < n and selector[i + 1] == '"':
                        name.append('"')
                        i += 2
                        continue
                    i += 1
                    break
                name.append(selector[i])
                i += 1
            while i < n and selector[i] in " \t":
                i += 1
            if i < n and selector[i] != ",":
                fail("text after a quoted name")
            picks.append(Pick(0, "".join(name).strip(" \t")))
        else:
            end = selector.find(",", i)
            end = n if end < 0 else end
            item = selector[i:end].strip(" \t")
            i = end
            if not item:
                fail("an empty item")
            if item.isascii() and item.isdigit():
                if int(item) == 0:
                    fail("columns count from 1")
                picks.append(Pick(int(item), None))
            else:
                picks.append(Pick(0, item))
        if i == n:
            return picks
        i += 1
        if i == n:
            fail("an empty item")


def resolve(picks: Sequence[Pick], names: Sequence[str], header: bool, file: str) -> list[int]:
    """The 0-based columns that picks select, in their order."""
    cols: list[int] = []
    count = len(names)
    for p in picks:
        if p.name is None:
            if p.number > count:
                raise InputError(
                    f"{file}: column {p.number} is out of range: the file has {plural(count, 'column')}")
            c, what = p.number - 1, f"column {p.number}"
        else:
            quoted = f"'{shown(p.name)}'"
            if not header:
                raise InputError(
                    f"{file}: no header line, so no column is named {quoted}; select columns by number")
            found = [k for k, name in enumerate(names) if name == p.name]
            if not found:
                listed = ", ".join(shown(x) for x in names[:20]) + (", ..." if count > 20 else "")
                raise InputError(f"{file}: no column is named {quoted} (the header has: {listed})")
            if len(found) > 1:
                raise InputError(f"{file}: the header names columns {found[0] + 1} and "
                                 f"{found[1] + 1} {quoted}; select one by number")
            c, what = found[0], f"column {found[0] + 1} ({quoted})"
        if c in cols:
            raise InputError(f"{file}: {what} is selected twice")
        cols.append(c)
    return cols


# ---- sources ----


class Source:
    """Samples by channels, read a block of rows at a time. Picklable: a Dask worker reopens
    the file (a shared file system is assumed) or receives the data held in memory."""

    name: str
    names: list[str]
    header: bool
    length: int
    rate: Optional[float] = None

    def read(self, r0: int, r1: int, cols: Sequence[int]) -> npt.NDArray[Any]:
        """Rows r0..r1-1 of the columns cols, as a C-contiguous (channels, rows) array."""
        raise NotImplementedError

    def where(self, row: int) -> str:
        """Where a row is, for a message."""
        return f"{self.name}: row {row + 1}"


class MemorySource(Source):
    """A text file, parsed whole: rows by columns."""

    def __init__(self, name: str, names: list[str], header: bool, data: npt.NDArray[Any],
                 lines: Optional[Sequence[int]], text: Optional[str]) -> None:
        self.name, self.names, self.header = name, names, header
        self.data = data
        self.length = data.shape[0]
        self._lines = lines
        self._text = text

    def __getstate__(self) -> dict[str, Any]:
        state = self.__dict__.copy()
        state["_text"] = None
        return state

    def read(self, r0: int, r1: int, cols: Sequence[int]) -> npt.NDArray[Any]:
        return np.ascontiguousarray(self.data[r0:r1, list(cols)].T)

    def where(self, row: int) -> str:
        if self._lines is None and self._text is not None:
            self._lines = [r.line for r in records(self._text, self.name)]
            if self.header:
                self._lines = self._lines[1:]
        if self._lines is None:
            return super().where(row)
        return f"{self.name}: line {self._lines[row]}"


class NpySource(Source):
    """A .npy file of one channel (1-D) or samples x channels (2-D), read block by block with
    ordinary reads: a memory map would count every page it has touched as resident."""

    def __init__(self, path: str) -> None:
        self.name = path
        self.header = False
        with open(path, "rb") as f:
            try:
                version = np.lib.format.read_magic(f)
                if version == (1, 0):
                    shape, fortran, dtype = np.lib.format.read_array_header_1_0(f)
                elif version == (2, 0):
                    shape, fortran, dtype = np.lib.format.read_array_header_2_0(f)
                else:
                    read = getattr(np.lib.format, "_read_array_header")  # 3.0: UTF-8 names
                    shape, fortran, dtype = read(f, version)
            except ValueError as e:
                raise InputError(f"{path}: not a .npy file ({e})") from None
            self.offset = f.tell()
        if len(shape) not in (1, 2):
            raise InputError(f"{path}: the array is {len(shape)}-D; a .npy file must hold one "
                             "channel (1-D) or samples x channels (2-D)")
        if dtype.kind not in "biufc" or dtype.hasobject:
            raise InputError(f"{path}: the array holds {dtype}, not numbers")
        self.dtype = dtype
        self.length = int(shape[0])
        self.width = 1 if len(shape) == 1 else int(shape[1])
        self.fortran = bool(fortran) and len(shape) == 2
        self.names = [f"ch{k + 1}" for k in range(self.width)]
        size = os.path.getsize(path)
        if size < self.offset + self.length * self.width * dtype.itemsize:
            raise InputError(f"{path}: the file is shorter than its {shape} array of {dtype}")
        self._file: Any = None

    def __getstate__(self) -> dict[str, Any]:
        state = self.__dict__.copy()
        state["_file"] = None
        return state

    def _readinto(self, position: int, out: npt.NDArray[Any]) -> None:
        if self._file is None:
            self._file = open(self.name, "rb", buffering=0)
        self._file.seek(position)
        view = out.reshape(-1).view(np.uint8).data
        got = 0
        while got < len(view):
            k = self._file.readinto(view[got:])
            if not k:
                raise InputError(f"{self.name}: the file ended early")
            got += k

    def read(self, r0: int, r1: int, cols: Sequence[int]) -> npt.NDArray[Any]:
        n, item = r1 - r0, self.dtype.itemsize
        kind = np.complex128 if self.dtype.kind == "c" else np.float64
        if self.fortran:
            out = np.empty((len(cols), n), dtype=kind)
            raw = np.empty(n, dtype=self.dtype)
            for j, c in enumerate(cols):
                self._readinto(self.offset + (c * self.length + r0) * item, raw)
                out[j] = raw
            return out
        raw = np.empty((n, self.width), dtype=self.dtype)
        self._readinto(self.offset + r0 * self.width * item, raw)
        if self.width == 1 and raw.dtype == kind:
            return raw.reshape(1, n)
        return np.ascontiguousarray(raw[:, list(cols)].T, dtype=kind)


class AudioSource(Source):
    """A sound file through libsndfile: PCM in the file's own integer units, floats as stored."""

    # Read as this type, then divided by this to undo libsndfile's left-justification.
    _PCM = {"PCM_S8": ("int16", 256), "PCM_U8": ("int16", 256), "PCM_16": ("int16", 1),
            "PCM_24": ("int32", 256), "PCM_32": ("int32", 1)}

    def __init__(self, path: str) -> None:
        import soundfile

        self.name = path
        self.header = False
        try:
            info = soundfile.info(path)
        except (RuntimeError, soundfile.LibsndfileError) as e:
            raise InputError(f"{path}: not a sound file libsndfile can read ({e})") from None
        self.rate = float(info.samplerate)
        self.length = int(info.frames)
        self.width = int(info.channels)
        self.subtype = info.subtype
        self.names = [f"ch{k + 1}" for k in range(self.width)]
        self._file: Any = None

    def __getstate__(self) -> dict[str, Any]:
        state = self.__dict__.copy()
        state["_file"] = None
        return state

    def read(self, r0: int, r1: int, cols: Sequence[int]) -> npt.NDArray[Any]:
        import soundfile

        if self._file is None:
            self._file = soundfile.SoundFile(self.name)
        self._file.seek(r0)
        kind, scale = self._PCM.get(self.subtype, ("float64", 1))
        raw = self._file.read(r1 - r0, dtype=kind, always_2d=True)
        if raw.shape[0] != r1 - r0:
            raise InputError(f"{self.name}: the file ended early")
        out = np.ascontiguousarray(raw[:, list(cols)].T, dtype=np.float64)
        if scale != 1:
            out /= scale  # exact: the low bits are zeros
        return out


# ---- text ----


class Field(NamedTuple):
    text: str
    quoted: bool
    line: int
    column: int


class Record(NamedTuple):
    fields: list[Field]
    line: int  # where its first field is
    end_line: int
    end_column: int


_BLANKS = " \t\f\v"
_REAL = r"[+-]?(?:(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?|Inf|inf|NaN|nan)"
_UREAL = _REAL[len("[+-]?"):]
_NUMBER = re.compile(rf"(?P<re>{_REAL})(?:(?P<im>[+-]{_UREAL})[ij])?|(?P<only>{_REAL})[ij]")


def parse_number(text: str) -> Optional[complex]:
    """A real (3, -2.5e-3, Inf, NaN) or complex (3+4i, 2j) number, or None."""
    m = _NUMBER.fullmatch(text)
    if not m:
        return None
    if m.group("only") is not None:
        return complex(0.0, float(m.group("only")))
    return complex(float(m.group("re")), float(m.group("im")) if m.group("im") else 0.0)


def _fail(name: str, line: int, column: int, detail: str) -> InputError:
    return InputError(f"{name}:{line}:{column}: {detail}")


def _sniff(s: str, i: int) -> Optional[str]:
    """The delimiter from the line at i: a comma outside quotes, else a tab, else a semicolon,
    else blanks; None for a line without fields."""
    quoted = content = comma = tab = semicolon = False
    for c in s[i:i + 65536]:
        if quoted:
            quoted = c != '"'
            continue
        if c in "\n\r#%":
            break
        quoted = c == '"'
        comma |= c == ","
        tab |= c == "\t"
        semicolon |= c == ";"
        content |= c not in _BLANKS
    else:
        content = content or len(s) - i >= 65536
    if not content:
        return None
    return "," if comma else "\t" if tab else ";" if semicolon else " "


def _line_start(s: str, line: int) -> int:
    i = 0
    ends = re.compile(r"\r\n|\n|\r")
    for _ in range(line - 1):
        m = ends.search(s, i)
        i = m.end() if m else len(s)
    return i


def records(s: str, name: str, first_only: bool = False) -> Iterator[Record]:
    """The records of a text, each with its fields and where they are."""
    n = len(s)
    i, line, lstart = 0, 1, 0
    delim: Optional[str] = None
    fields: list[Field] = []
    after = False
    plain: Any = None

    def line_end(i: int) -> int:
        return i + 2 if s.startswith("\r\n", i) else i + 1

    def skippable(c: str) -> bool:
        return c != "" and c in _BLANKS and (delim == " " or c != delim)

    while True:
        if delim is None and i == lstart:
            delim = _sniff(s, i)
            if delim is not None:
                stops = "\n\r#%" + (_BLANKS if delim == " " else delim)
                plain = re.compile("[^" + re.escape(stops) + "]*")
        while i < n and skippable(s[i]):
            i += 1
        c = s[i] if i < n else ""
        ends = c == "" or c in "\n\r#%"
        if ends or (c == delim and delim != " "):
            if after or (c == delim and not ends):
                fields.append(Field("", False, line, i - lstart + 1))
                after = not ends
                if not ends:
                    i += 1
                continue
            if c in ("#", "%"):
                m = re.compile(r"[\n\r]").search(s, i)
                i = m.start() if m else n
                c = s[i] if i < n else ""
            end_line, end_column = line, i - lstart + 1
            if c:
                i = line_end(i)
                line += 1
                lstart = i
            if fields:
                yield Record(fields, fields[0].line, end_line, end_column)
                if first_only:
                    return
                fields = []
            if not c:
                return
            continue
        fline, fcol = line, i - lstart + 1
        k = len(fields) + 1
        if c == '"':
            i += 1
            buf = []
            while True:
                if i >= n:
                    raise _fail(name, fline, fcol, f"field {k}: the quote is not closed")
                ch = s[i]
                if ch in "\r\n":
                    i = line_end(i)
                    line += 1
                    lstart = i
                    buf.append("\n")
                    continue
                i += 1
                if ch == '"':
                    if i < n and s[i] == '"':
                        i += 1
                    else:
                        break
                buf.append(ch)
            while i < n and skippable(s[i]):
                i += 1
            c2 = s[i] if i < n else ""
            if not (c2 == "" or c2 in "\n\r#%" or c2 == delim):
                raise _fail(name, line, i - lstart + 1, f"field {k}: text after the closing quote")
            text, quoted = "".join(buf), True
        else:
            m = plain.match(s, i)
            assert m is not None  # it matches the empty text at least
            text, quoted = m.group().rstrip(_BLANKS), False
            i = m.end()
        while i < n and skippable(s[i]):
            i += 1
        after = delim != " " and i < n and s[i] == delim
        if after:
            i += 1
        fields.append(Field(text, quoted, fline, fcol))


def _field_name(f: int, names: Optional[list[str]]) -> str:
    s = f"field {f + 1}"
    if names and f < len(names) and names[f]:
        s += f" ({shown(names[f])})"
    return s


def _header(first: Record, name: str) -> tuple[bool, list[str]]:
    texts = [f.text.strip(_BLANKS) if f.quoted else f.text for f in first.fields]
    header = any(t and parse_number(t) is None for t in texts)
    if not header:
        for f, (t, fld) in enumerate(zip(texts, first.fields)):
            if not t:
                raise _fail(name, fld.line, fld.column, f"{_field_name(f, None)} is empty")
    return header, [t.strip(_BLANKS) for t in texts]


def _parse_slowly(s: str, name: str) -> tuple[bool, list[str], npt.NDArray[Any], list[int]]:
    """Every record by the reader above: the header, the names, the rows, each row's line."""
    rows: list[list[complex]] = []
    lines: list[int] = []
    header, cols, first_line = False, 0, 0
    names: list[str] = []
    for r in records(s, name):
        if not cols and not lines and not names:
            header, names = _header(r, name)
            cols, first_line = len(r.fields), r.end_line
            if header:
                continue
        elif len(r.fields) != cols:
            if len(r.fields) > cols:
                extra = r.fields[cols]
                raise _fail(name, extra.line, extra.column,
                            f"more fields than the {cols} on line {first_line}")
            raise _fail(name, r.end_line, r.end_column,
                        f"{plural(len(r.fields), 'field')}, but line {first_line} has {cols}")
        row = []
        for f, fld in enumerate(r.fields):
            t = fld.text.strip(_BLANKS) if fld.quoted else fld.text
            labels = names if header else None
            if not t:
                raise _fail(name, fld.line, fld.column, f"{_field_name(f, labels)} is empty")
            x = parse_number(t)
            if x is None:
                raise _fail(name, fld.line, fld.column, f"{_field_name(f, labels)}: bad number '{shown(t)}'")
            row.append(x)
        rows.append(row)
        lines.append(r.line)
    data = np.array(rows, dtype=np.complex128).reshape(len(rows), cols)
    if not np.any(data.imag):
        data = np.ascontiguousarray(data.real)
    return header, (names if header else [f"ch{k + 1}" for k in range(cols)]), data, lines


_COMMENT = re.compile(r'("(?:[^"]|"")*")|[#%][^\r\n]*')


def _parse_fast(s: str, start: int, delim: str, cols: int) -> Optional[npt.NDArray[Any]]:
    """The rows from s[start:] by pandas, or None when they are not plain real numbers of cols
    fields each (the slow reader then finds what they are, or the fault)."""
    import io

    import pandas as pd

    body = s[start:]
    if "#" in body or "%" in body:
        body = _COMMENT.sub(lambda m: m.group(1) or "", body)
    try:
        frame = pd.read_csv(
            io.StringIO(body), sep=r"\s+" if delim == " " else delim, header=None,
            dtype=np.float64, quotechar='"', doublequote=True, skipinitialspace=True,
            keep_default_na=False, na_values=[], float_precision="round_trip",
            skip_blank_lines=True, engine="c")
    except pd.errors.EmptyDataError:
        return np.empty((0, cols))
    except (ValueError, pd.errors.ParserError):
        return None
    data = frame.to_numpy(dtype=np.float64)
    if data.shape[1] != cols or not np.all(np.isfinite(data)):
        return None  # a short row, or Inf and NaN, which pandas reads more loosely
    return np.ascontiguousarray(data)


def read_text(raw: bytes, name: str) -> MemorySource:
    nul = raw.find(b"\0")
    if nul >= 0:
        line = raw.count(b"\n", 0, nul) + 1
        col = nul - (raw.rfind(b"\n", 0, nul) + 1) + 1
        raise _fail(name, line, col, "a NUL byte: this is not a text file")
    if raw.startswith(b"\xef\xbb\xbf"):
        raw = raw[3:]
    s = raw.decode("utf-8", errors="surrogateescape")
    first = next(records(s, name, first_only=True), None)
    if first is None:
        raise InputError(f"{name}: no numbers in the file")
    header, names = _header(first, name)
    delim = _sniff(s, _line_start(s, first.line))
    data = None
    if delim is not None:
        start = _line_start(s, first.end_line + 1) if header else _line_start(s, first.line)
        data = _parse_fast(s, start, delim, len(first.fields))
    if data is None:
        header, names, data, lines = _parse_slowly(s, name)
        return MemorySource(name, names, header, data, lines, None)
    if not header:
        names = [f"ch{k + 1}" for k in range(len(first.fields))]
    return MemorySource(name, names, header, data, None, s)


def open_source(path: str) -> Source:
    if path == "-":
        return read_text(sys.stdin.buffer.read(), "-")
    suffix = os.path.splitext(path)[1].lower()
    if suffix not in TEXT_SUFFIXES + AUDIO_SUFFIXES + (".npy",):
        raise InputError(f"{path}: not a file sinusfit reads; the formats are {FORMATS}")
    try:
        if suffix in TEXT_SUFFIXES:
            with open(path, "rb") as f:
                return read_text(f.read(), path)
        if not os.path.isfile(path):
            open(path, "rb").close()  # the system's reason
            raise IsADirectoryError(21, "Is a directory")
        if suffix == ".npy":
            return NpySource(path)
        return AudioSource(path)
    except OSError as e:
        raise InputError(f"{path}: {e.strerror or e}") from None
