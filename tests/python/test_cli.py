"""The sinusfit command, against numpy's formula on files the tests make."""

import csv
import io
import json
import os
import subprocess
import sys

import numpy as np
import pytest

import sinusfit

RATE = 2000.0


def command():
    build = os.environ.get("SINUSFIT_BUILD_DIR")
    launcher = os.path.join(build, "bin", "sinusfit") if build else ""
    return [launcher] if os.path.exists(launcher) else [sys.executable, "-m", "sinusfit"]


def run(*args, stdin=None, check=None):
    r = subprocess.run(command() + [str(a) for a in args], capture_output=True, text=True,
                       input=stdin, timeout=300)
    if check is not None and r.returncode != check:
        raise AssertionError(f"exit {r.returncode}\n{r.stdout}\n{r.stderr}")
    return r


def oracle(x, positions, omega):
    C = np.sum(np.asarray(x, dtype=float) * np.exp(-1j * omega * np.asarray(positions, dtype=float)))
    return 2 * abs(C) / len(x), np.arctan2(C.imag, C.real)


def phase_close(a, b, tol=1e-10):
    return abs(np.angle(np.exp(1j * (a - b)))) <= tol


def csv_rows(text):
    return list(csv.DictReader(io.StringIO(text)))


def check_values(rows, expected):
    """rows: csv output; expected: {(channel, freq[, start]): (A, phi)}."""
    assert len(rows) == len(expected)
    for r in rows:
        key = (r["channel"], float(r["freq_hz"])) + ((float(r["start_s"]),) if "start_s" in r else ())
        A, phi = expected[key]
        assert float(r["amplitude"]) == pytest.approx(A, rel=1e-12, abs=1e-12), key
        if A > 1e-6:  # the phase of a rounding residue is noise
            assert phase_close(float(r["phase_rad"]), phi), key


@pytest.fixture(scope="module")
def logger(tmp_path_factory):
    """A logger CSV: a quoted header, a time column starting at 3 s with a 0.5 s gap, three
    channels with tones at 50 and 120 Hz and a DC offset on ay."""
    k = np.arange(20000)
    k = np.concatenate([k[:8000], k[9000:]])
    t = 3.0 + k / RATE
    ch = {
        "ax": 1.5 * np.cos(2 * np.pi * 50 * k / RATE + 0.6) + 0.2 * np.cos(2 * np.pi * 120 * k / RATE),
        "ay": 0.7 * np.cos(2 * np.pi * 50 * k / RATE - 1.0) + 0.05,
        "az": 0.3 * np.sin(2 * np.pi * 120 * k / RATE),
    }
    path = tmp_path_factory.mktemp("logger") / "logger.csv"
    with open(path, "w") as f:
        f.write('# a logger, 2 kHz\n"time_s","ax","ay","az"\n')
        for row in zip(t, *ch.values()):
            f.write(",".join(repr(float(v)) for v in row) + "\n")
    return path, k, t, ch


def test_csv_with_a_time_column_and_a_gap(logger):
    path, k, t, ch = logger
    r = run("--freq", "50,120", "--time", "time_s", "--rate", RATE, "--format", "csv", path, check=0)
    assert r.stdout.splitlines()[0] == "channel,freq_hz,amplitude,phase_rad"
    rows = csv_rows(r.stdout)
    assert [x["channel"] for x in rows] == ["ax", "ax", "ay", "ay", "az", "az"]
    expected = {(c, f): oracle(x, k, 2 * np.pi * f / RATE) for c, x in ch.items() for f in (50.0, 120.0)}
    check_values(rows, expected)
    # Decided on the whole channel: ay's offset warns, for each of its frequencies.
    assert r.stderr.splitlines() == [
        f'warning: ay {f} Hz: "target" does not contain an integral number of periods.'
        for f in (50, 120)]
    # Every number is exact: repr, the shortest text that reads back as the same double.
    for x in rows:
        assert repr(float(x["amplitude"])) == x["amplitude"]


def test_rate_from_the_time_column_and_the_channel_picks(logger):
    path, k, t, ch = logger
    rate = 1 / np.median(np.diff(t))
    r = run("--freq", "120", "--time", "1", "--channels", 'az,"ax"', "--format", "json", path, check=0)
    doc = json.loads(r.stdout)
    assert doc["file"] == str(path) and doc["rate"] == rate
    assert [x["channel"] for x in doc["results"]] == ["az", "ax"]
    positions = np.round((t - t[0]) * rate)
    for x in doc["results"]:
        A, phi = oracle(ch[x["channel"]], positions, 2 * np.pi * 120 / rate)
        assert x["amplitude"] == pytest.approx(A, rel=1e-12) and phase_close(x["phase_rad"], phi)
        assert list(x) == ["channel", "freq_hz", "amplitude", "phase_rad"]
    assert doc["warnings"] == []


def test_table_and_standard_input(logger):
    path, k, t, ch = logger
    text = open(path).read()
    r = run("--freq", "50", "--rate", RATE, "--channels", "2,3", "-", stdin=text, check=0)
    lines = r.stdout.splitlines()
    assert lines[0].split() == ["channel", "freq_hz", "amplitude", "phase_rad"]
    assert [line.split()[0] for line in lines[1:]] == ["ax", "ay"]
    assert len({len(line) for line in lines}) == 1  # aligned
    # Without --time, positions are 0..N-1 over the rows as they are.
    A, phi = oracle(ch["ax"], np.arange(len(t)), 2 * np.pi * 50 / RATE)
    assert float(lines[1].split()[2]) == pytest.approx(A, rel=1e-5)
    assert r.stderr.startswith("warning: ay 50 Hz: ")


def test_windows_keep_global_positions_and_skip_the_gap(logger):
    path, k, t, ch = logger
    r = run("--freq", "50", "--time", "time_s", "--rate", RATE, "--window", "0.5", "--hop", "0.25",
            "--channels", "ax", "--format", "csv", path, check=0)
    rows = csv_rows(r.stdout)
    assert list(rows[0]) == ["channel", "freq_hz", "amplitude", "phase_rad", "start_s"]
    starts = [float(x["start_s"]) for x in rows]
    # Windows start at t_0 + i*HOP while start + 0.5 <= t_last + 1/rate (13 s): 3.0 .. 12.5;
    # the one at 7.0 lies inside the gap (k 8000..8999, 7.0 .. 7.4995 s) and is skipped.
    every = [3.0 + 0.25 * i for i in range(39)]
    assert starts == [s for s in every if s != 7.0]
    expected = {}
    for s in starts:
        inside = (t >= s) & (t < s + 0.5)
        expected[("ax", 50.0, s)] = oracle(ch["ax"][inside], k[inside], 2 * np.pi * 50 / RATE)
    check_values(rows, expected)
    # A steady tone keeps its phase from window to window (positions are global).
    assert all(phase_close(float(x["phase_rad"]), 0.6, 1e-9) for x in rows if float(x["start_s"]) < 6.5)


@pytest.fixture(scope="module")
def audio(tmp_path_factory):
    import soundfile

    n, rate = 24000, 48000
    k = np.arange(n)
    left = np.round(12000 * np.cos(2 * np.pi * 1000 * k / rate + 0.3)).astype(np.int16)
    right = np.round(-32768 * np.cos(2 * np.pi * 440 * k / rate) ** 2).clip(-32768, 32767).astype(np.int16)
    d = tmp_path_factory.mktemp("audio")
    files = {}
    for name, subtype in (("s.wav", "PCM_16"), ("s.flac", "PCM_16")):
        soundfile.write(d / name, np.stack([left, right], axis=1), rate, subtype=subtype)
        files[name] = d / name
    return files, rate, left, right


@pytest.mark.parametrize("name", ["s.wav", "s.flac"])
def test_audio_in_the_files_units(audio, name):
    files, rate, left, right = audio
    r = run("--freq", "1000,440", "--format", "json", "--block", "5000", files[name], check=0)
    doc = json.loads(r.stdout)
    assert doc["rate"] == rate
    got = {(x["channel"], x["freq_hz"]): (x["amplitude"], x["phase_rad"]) for x in doc["results"]}
    for ch, x in (("ch1", left), ("ch2", right)):
        for f in (1000.0, 440.0):
            A, phi = oracle(x.astype(float), np.arange(x.size), 2 * np.pi * f / rate)
            # Relative to the channel's size: a residue of rounding is not held to 1e-12 of itself.
            assert got[(ch, f)][0] == pytest.approx(A, rel=1e-12, abs=1e-12 * 32768)
            if A > 1e-6:
                assert phase_close(got[(ch, f)][1], phi)
    assert got[("ch1", 1000.0)][0] == pytest.approx(12000, rel=1e-4)
    # The squared cosine's offset of -16384 in 16-bit units warns, on the whole channel.
    assert {(w["channel"], w["freq_hz"]) for w in doc["warnings"]} >= {("ch2", 1000.0), ("ch2", 440.0)}


def test_npy_by_blocks_equals_the_whole_array(tmp_path):
    rng = np.random.default_rng(5)
    n = 100_003
    k = np.arange(n)
    x = np.stack([1.2 * np.cos(2 * np.pi * 50 * k / 1000 + 2.0) + rng.normal(0, 0.1, n),
                  0.4 * np.cos(2 * np.pi * 75.5 * k / 1000 - 0.2) + rng.normal(0, 0.1, n)], axis=1)
    np.save(tmp_path / "x.npy", x)
    np.save(tmp_path / "xf.npy", np.asfortranarray(x))
    np.save(tmp_path / "x32.npy", x.astype(np.float32))
    freqs = [50.0, 75.5, 120.0]
    A, phi = sinusfit.fit(x, 1000.0, freqs, axis=0)
    for name, block in (("x.npy", 7777), ("xf.npy", 1000), ("x.npy", 10**7)):
        rows = csv_rows(run("--freq", "50,75.5,120", "--rate", 1000, "--block", block,
                            "--warnings", "off", "--format", "csv", tmp_path / name, check=0).stdout)
        got_A = np.array([float(r["amplitude"]) for r in rows]).reshape(2, 3)
        got_phi = np.array([float(r["phase_rad"]) for r in rows]).reshape(2, 3)
        np.testing.assert_allclose(got_A, A, rtol=1e-14, atol=0)
        np.testing.assert_allclose(got_phi, phi, rtol=0, atol=1e-14)
        for c in range(2):
            for f, freq in enumerate(freqs):
                a, p = oracle(x[:, c], k, 2 * np.pi * freq / 1000)
                assert got_A[c, f] == pytest.approx(a, rel=1e-12) and phase_close(got_phi[c, f], p)
    # float32 is widened exactly: the same as fitting the float32 values as doubles.
    rows = csv_rows(run("--freq", "50", "--rate", 1000, "--block", 999, "--channels", "1",
                        "--format", "csv", tmp_path / "x32.npy", check=0).stdout)
    a32, p32 = oracle(x[:, 0].astype(np.float32), k, 2 * np.pi * 50 / 1000)
    assert float(rows[0]["amplitude"]) == pytest.approx(a32, rel=1e-12)


def test_errors(tmp_path, logger):
    path = logger[0]
    (tmp_path / "sig.dat").write_text("1\n2\n")
    (tmp_path / "bad.csv").write_text("t,a\n0,1\n0.001,x\n")
    (tmp_path / "short.csv").write_text("t,a\n0,1\n0.001\n")
    (tmp_path / "back.csv").write_text('"t","a"\n0,1\n0.001,2\n# comment\n0.001,3\n')
    (tmp_path / "offgrid.csv").write_text("t,a\n0,1\n0.001,2\n0.0020001,3\n0.003,4\n")
    (tmp_path / "bin.txt").write_bytes(b"1,2\n3,\0\n")
    np.save(tmp_path / "three.npy", np.zeros((2, 2, 2)))
    np.save(tmp_path / "one.npy", np.zeros(10))
    wav = tmp_path / "a.wav"
    import soundfile

    soundfile.write(wav, np.zeros(100), 8000, subtype="PCM_16")
    cases = [
        (["--freq", "50", tmp_path / "sig.dat"], 2,
         "sig.dat: not a file sinusfit reads; the formats are .csv, .tsv, .txt"),
        (["--freq", "50", tmp_path / "missing.csv"], 2, "missing.csv: No such file or directory"),
        (["--rate", "1", path], 2, "give exactly one of --freq and --scan"),
        (["--freq", "1", "--scan", "1:1:2", "--rate", "1", path], 2, "give exactly one of --freq and --scan"),
        (["--scan", "1:0:2", "--rate", "1", path], 2, "--scan: the step is 0"),
        (["--freq", "50", path], 2, "the sample rate is not known: give --rate HZ or --time COL"),
        (["--freq", "50", "--rate", "1000", wav], 2, "--rate: an audio file's rate comes from the file (8000 Hz)"),
        (["--freq", "50", "--rate", "-3", path], 2, "--rate: -3 is not a positive finite number"),
        (["--freq", "50", "--rate", "1", "--channels", "nope", path], 2,
         "no column is named 'nope' (the header has: time_s, ax, ay, az)"),
        (["--freq", "50", "--rate", "1", "--channels", "9", path], 2,
         "column 9 is out of range: the file has 4 columns"),
        (["--freq", "50", "--rate", "1", "--channels", "ax,2", path], 2, "column 2 is selected twice"),
        (["--freq", "50", "--rate", "1", "--channels", "ch2", tmp_path / "one.npy"], 2,
         "no header line, so no column is named 'ch2'; select columns by number"),
        (["--freq", "50", "--time", "time_s", wav], 2, "--time needs a text or .npy file"),
        (["--freq", "50", "--rate", "1", tmp_path / "bad.csv"], 2, "bad.csv:3:7: field 2 (a): bad number 'x'"),
        (["--freq", "50", "--rate", "1", tmp_path / "short.csv"], 2, "short.csv:3:6: 1 field, but line 1 has 2"),
        (["--freq", "50", "--rate", "1", tmp_path / "bin.txt"], 2, "bin.txt:2:3: a NUL byte: this is not a text file"),
        (["--freq", "50", "--time", "t", tmp_path / "back.csv"], 2,
         "back.csv: line 5: the time 0.001 is not after the time above it (0.001)"),
        (["--freq", "50", "--time", "t", "--rate", "1000", tmp_path / "offgrid.csv"], 2,
         "offgrid.csv: line 4: the time 0.0020001 is 0.0001 of a sample step off the grid of 1000.0 Hz"),
        (["--freq", "50", "--rate", "1", tmp_path / "three.npy"], 2, "three.npy: the array is 3-D"),
        (["--freq", "50", "--rate", "1", "--window", "11", tmp_path / "one.npy"], 2,
         "--window 11: longer than the signal (10.0 s)"),
        (["--freq", "50", "--rate", "1", "--hop", "1", tmp_path / "one.npy"], 2, "--hop needs --window"),
        (["--freq", "50", "--rate", "1", "--plot", "x.pdf", tmp_path / "one.npy"], 2,
         "--plot x.pdf: the file must end in .png or .svg"),
        (["--freq", "50", "--rate", "1", "--format", "xml", tmp_path / "one.npy"], 2, "invalid choice: 'xml'"),
        (["--freq", "50", "--rate", "1", "--bogus", tmp_path / "one.npy"], 2, "unrecognized arguments: --bogus"),
        (["--freq", "50"], 2, "no FILE given"),
        # A warning made an error: status 1, nothing on standard output.
        (["--freq", "50", "--rate", "2000", "--channels", "ay", "--warnings", "error", path], 1,
         'error: ay 50 Hz: "target" does not contain an integral number of periods.'),
    ]
    for args, status, message in cases:
        r = run(*args)
        assert (r.returncode, r.stdout) == (status, ""), (args, r.stderr)
        assert message in r.stderr, (args, r.stderr)
        if status == 2:
            assert r.stderr.startswith("sinusfit: ") and "usage: sinusfit" in r.stderr


def test_output_that_cannot_be_written(logger):
    with open("/dev/full", "w") as full:
        r = subprocess.run(command() + ["--freq", "50", "--rate", "2000", str(logger[0])],
                           stdout=full, stderr=subprocess.PIPE, text=True, timeout=120)
    assert r.returncode == 3
    assert "sinusfit: the output could not be written: No space left on device" in r.stderr


def test_plots(tmp_path, logger):
    path = logger[0]
    base = ["--time", "time_s", "--channels", "ax,az", "--warnings", "off", path]
    kinds = {
        "scan.svg": ["--scan", "40:5:130"],
        "windows.svg": ["--freq", "50", "--window", "2"],
        "bars.svg": ["--freq", "50,120"],
    }
    labels = {"scan.svg": ["Frequency (Hz)", "Amplitude", "50 Hz"],
              "windows.svg": ["Time (s)", "Amplitude", "Phase (rad)"],
              "bars.svg": ["Amplitude", "Channel"]}
    for name, args in kinds.items():
        run(*args, "--plot", tmp_path / name, *base, check=0)
        svg = (tmp_path / name).read_text()
        assert svg.lstrip().startswith("<?xml") and "</svg>" in svg
        for text in labels[name] + [f"sinusfit: {path}"]:
            assert text in svg, (name, text)
        for other in {"Frequency (Hz)", "Time (s)", "Phase (rad)"} - set(labels[name]):
            assert other not in svg, (name, other)
    run("--scan", "40:5:130", "--plot", tmp_path / "scan.png", *base, check=0)
    png = (tmp_path / "scan.png").read_bytes()
    assert png[:8] == b"\x89PNG\r\n\x1a\n" and png[12:16] == b"IHDR" and png.endswith(b"IEND\xaeB`\x82")
    r = run("--freq", "50", "--plot", tmp_path / "missing" / "x.png", *base)
    assert r.returncode == 3 and "the plot could not be written" in r.stderr


def test_help_and_version():
    r = run("--help", check=0)
    options = ["--freq", "--scan", "--rate", "--channels", "--time", "--window", "--hop", "--format",
               "--plot", "--dask", "--threads", "--warnings", "--progress", "--no-progress", "--help",
               "--version"]
    for option in options:
        assert option in r.stdout, option
    # Every option with a value shows an example of it.
    for option in ["--freq", "--scan", "--rate", "--channels", "--time", "--window", "--hop",
                   "--format", "--plot", "--dask", "--threads", "--warnings", "--block"]:
        assert f"e.g. {option} " in r.stdout.replace("\n", " ").replace("  ", " ") or \
            f"e.g. {option}" in " ".join(r.stdout.split()), option
    r = run("--version", check=0)
    version = getattr(sinusfit, "__version__", None)
    assert r.stdout == f"sinusfit {version}\n" if version else r.stdout.startswith("sinusfit ")


def test_module_entry_point_and_lazy_imports(tmp_path):
    np.save(tmp_path / "x.npy", np.cos(np.arange(1000) * np.pi / 4))
    r = subprocess.run([sys.executable, "-m", "sinusfit", "--freq", "125", "--rate", "1000",
                        "--format", "csv", str(tmp_path / "x.npy")],
                       capture_output=True, text=True, check=True, timeout=120)
    assert csv_rows(r.stdout)[0]["amplitude"] == repr(float(csv_rows(r.stdout)[0]["amplitude"]))
    code = f"""
import sys
from sinusfit.cli import run
run(["--freq", "125", "--rate", "1000", {str(tmp_path / "x.npy")!r}])
heavy = [m for m in ("pandas", "soundfile", "matplotlib", "tqdm", "dask", "distributed") if m in sys.modules]
print(heavy, file=sys.stderr)
"""
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert r.stderr.strip().endswith("[]")


def test_installed_command_runs_the_installed_package(tmp_path):
    build = os.environ.get("SINUSFIT_BUILD_DIR")
    if not build:
        pytest.skip("SINUSFIT_BUILD_DIR is not set")
    cmake = os.environ.get("SINUSFIT_CMAKE", "cmake")
    prefix = tmp_path / "prefix"
    subprocess.run([cmake, "--install", build, "--prefix", str(prefix)], check=True, capture_output=True)
    # The command and its man page belong to the python component (python3-sinusfit).
    alone = tmp_path / "component"
    subprocess.run([cmake, "--install", build, "--prefix", str(alone), "--component", "python"],
                   check=True, capture_output=True)
    assert (alone / "bin" / "sinusfit").exists() and (alone / "share/man/man1/sinusfit.1").exists()
    np.save(tmp_path / "x.npy", np.cos(np.arange(16) * np.pi / 4 + 0.5))
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_LIBRARY_PATH")}
    script = str(prefix / "bin" / "sinusfit")
    # The installed script, run as its shebang would, then asked which package it used.
    code = f"""
import runpy, sys
sys.argv = [{script!r}, "--freq", "125", "--rate", "1000", "--format", "csv", {str(tmp_path / "x.npy")!r}]
try:
    runpy.run_path(sys.argv[0], run_name="__main__")
finally:
    print(sys.modules["sinusfit"].__file__, file=sys.stderr)
"""
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                       cwd=tmp_path, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stderr.strip().startswith(str(prefix))  # the package installed beside the command
    row = csv_rows(r.stdout)[0]
    assert float(row["amplitude"]) == pytest.approx(1.0, rel=1e-14)
    assert float(row["phase_rad"]) == pytest.approx(0.5, rel=1e-14)
