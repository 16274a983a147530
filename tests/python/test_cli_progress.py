"""The progress bar: on standard error when it is a terminal (here a pseudo-terminal) and the
work is long, never otherwise."""

import os
import pty
import subprocess

import numpy as np
import pytest

from test_cli import command


def run_with_stderr(args, terminal):
    if not terminal:
        r = subprocess.run(command() + args, capture_output=True, text=True, timeout=300)
        return r.returncode, r.stderr
    master, slave = pty.openpty()
    try:
        p = subprocess.Popen(command() + args, stdout=subprocess.DEVNULL, stderr=slave)
        os.close(slave)
        chunks = []
        while True:
            try:
                data = os.read(master, 65536)
            except OSError:  # EIO: the other side is closed
                break
            if not data:
                break
            chunks.append(data)
        return p.wait(timeout=300), b"".join(chunks).decode(errors="replace")
    finally:
        os.close(master)


@pytest.fixture(scope="module")
def signal(tmp_path_factory):
    path = tmp_path_factory.mktemp("progress") / "x.npy"
    k = np.arange(1_000_000)
    np.save(path, np.cos(2 * np.pi * 100 * k / 1e4))
    return str(path)


def test_progress_only_on_a_terminal(signal):
    short = ["--freq", "100", "--rate", "1e4", "--block", "100000", signal]
    long = ["--scan", "50:1:149", "--rate", "1e4", "--block", "100000", signal]  # 1e8 sample-frequencies
    cases = [
        (short, True, False),                    # short work: no bar
        (["--progress"] + short, True, True),    # asked for
        (["--progress"] + short, False, False),  # never on a pipe
        (long, True, True),                      # long work on a terminal
        (["--no-progress"] + long, True, False),
        (long, False, False),
    ]
    for args, terminal, bar in cases:
        status, err = run_with_stderr(args, terminal)
        assert status == 0, err
        assert ("block/s" in err or "10/10" in err) == bar, (args, terminal, err)
