"""Shared helpers of the Python host's tests."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import sinusfit


def expected_fit(target, support, frq):
    """A and phi from first principles: C = sum(t * exp(-1j*w*s)), column-major order."""
    t = np.ravel(np.asarray(target, dtype=complex), order="F")
    s = np.ravel(np.asarray(support, dtype=float), order="F")
    C = np.sum(t * np.exp(-1j * frq * s))
    return 2 * abs(C) / t.size, np.arctan2(C.imag, C.real)


def run_python(code, *options, check=True):
    """Runs `code` in a fresh interpreter with the test's environment; returns the result."""
    result = subprocess.run(
        [sys.executable, *options, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=dict(os.environ),
        timeout=300,
    )
    if check and result.returncode != 0:
        raise AssertionError(f"exit {result.returncode}\n{result.stdout}\n{result.stderr}")
    return result


@pytest.fixture(scope="session")
def hostile_dir():
    path = os.environ.get("SINUSFIT_HOSTILE_DIR")
    if not path or not os.path.isdir(path):
        pytest.skip("the hostile modules are not built")
    return path


@pytest.fixture(scope="session")
def echo(hostile_dir):
    """The sound hostile module: deliversInput hands back its first input."""
    with sinusfit.Module(os.path.join(hostile_dir, "none.so")) as m:
        yield m
