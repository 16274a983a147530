"""A process forked after a long call (os.fork, multiprocessing's fork start method) has none of
the runtime's worker threads: its long calls still finish, on workers of its own."""

import os
import subprocess
import sys
import textwrap

SCRIPT = textwrap.dedent(
    """
    import multiprocessing
    import os

    import numpy as np

    import sinusfit

    N = 200_000
    s = np.arange(float(N))
    t = 1.5 * np.cos(2 * np.pi * 7 * s / N + 0.5)

    def work(k):
        A, phi = sinusfit.sinusfit(t, s, 2 * np.pi * 7 / N, nargout=2)
        return float(A)

    first = work(0)  # starts the workers
    assert abs(first - 1.5) < 1e-9, first
    child = os.fork()
    if child == 0:
        os._exit(0 if all(work(k) == first for k in range(3)) else 1)
    _, status = os.waitpid(child, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
    with multiprocessing.get_context("fork").Pool(2) as pool:
        assert pool.map(work, range(4)) == [first] * 4
    assert work(0) == first
    print("ok")
    """
)


def test_long_calls_finish_after_a_fork():
    env = dict(os.environ, ARRAYS_THREADS="4")
    done = subprocess.run(
        [sys.executable, "-c", SCRIPT], env=env, capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.strip() == "ok"
