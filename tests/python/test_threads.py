"""The GIL is released during a call; calls from several threads are serialised and correct."""

import sys
import threading
import time

import numpy as np
import pytest

import sinusfit
from conftest import expected_fit, run_python


@pytest.fixture
def short_switch_interval():
    old = sys.getswitchinterval()
    sys.setswitchinterval(0.0005)
    yield
    sys.setswitchinterval(old)


def test_another_thread_runs_during_a_long_call(short_switch_interval):
    n = 10_000_000
    s = np.arange(float(n))
    t = np.cos(2 * np.pi * 5 * s / n)
    ticks = []
    stop = threading.Event()

    def count():
        while not stop.is_set():
            ticks.append(time.perf_counter())

    worker = threading.Thread(target=count)
    worker.start()
    try:
        while not ticks:
            time.sleep(0.001)
        # With the GIL held by the call the counter could only run in the switch intervals just
        # before and after it, never in the middle half of it. Released, it can; but the call's
        # own threads and a busy machine may keep the counter off every core for a while, so a
        # few calls are allowed to show it.
        seen = []
        for _ in range(8):
            begin = time.perf_counter()
            A, phi = sinusfit.sinusfit(t, s, 2 * np.pi * 5 / n)
            end = time.perf_counter()
            assert A == pytest.approx(1.0, rel=1e-12)
            quarter = 0.25 * (end - begin)
            seen = [x for x in ticks if begin + quarter < x < end - quarter]
            if seen:
                break
    finally:
        stop.set()
        worker.join()
    assert seen


def test_threads_calling_at_once_each_get_their_own_result():
    rng = np.random.default_rng(3)
    cases = []
    for k in range(6):
        n = 1000 + 517 * k
        s = np.arange(float(n))
        t = (1 + k) * np.cos(0.01 * (k + 1) * s + 0.1 * k) + 0.01 * rng.standard_normal(n)
        cases.append((t, s, 0.01 * (k + 1), expected_fit(t, s, 0.01 * (k + 1))))
    # Short calls too, which keep the GIL while no other thread is inside a call without it.
    for n in (8, 16, 100):
        s = np.arange(float(n))
        t = np.cos(2 * np.pi * 3 * s / n + 0.25 * n)
        cases.append((t, s, 2 * np.pi * 3 / n, expected_fit(t, s, 2 * np.pi * 3 / n)))
    failures = []
    barrier = threading.Barrier(len(cases))

    def run(t, s, w, expected):
        barrier.wait()
        for _ in range(150):
            A, phi = _quiet(t, s, w)
            if abs(A - expected[0]) > 1e-12 * expected[0] or abs(phi - expected[1]) > 1e-12:
                failures.append((A, phi, expected))

    threads = [threading.Thread(target=run, args=case) for case in cases]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert failures == []


def _quiet(t, s, w):
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", sinusfit.ModuleWarning)
        return sinusfit.sinusfit(t, s, w)


def test_set_threads_returns_the_previous_count():
    previous = sinusfit.set_threads(3)
    try:
        assert sinusfit.threads() == 3
        assert sinusfit.set_threads(2) == 3
        s = np.arange(100_000.0)
        A, phi = _quiet(np.cos(0.001 * s + 0.2), s, 0.001)
        assert (A, phi) == pytest.approx(expected_fit(np.cos(0.001 * s + 0.2), s, 0.001),
                                         rel=1e-12)
    finally:
        sinusfit.set_threads(previous)


@pytest.mark.parametrize("work", ["sinusfit", "fit", "module"])
def test_a_daemon_thread_in_a_call_lets_the_interpreter_exit(work):
    # The interpreter exits while the thread is inside a call or converting its arguments: it
    # must neither abort nor take the exit status with it.
    code = f"""
        import threading, time
        import numpy as np, sinusfit
        s = np.arange(2_000_000.0)
        t = np.cos(0.001 * s)
        m = sinusfit.Module(sinusfit.MODULE_PATH)
        work = {{
            "sinusfit": lambda: sinusfit.sinusfit(t, s, 0.001),
            "fit": lambda: sinusfit.fit(np.zeros((8, 200_000)), 64.0, [1.0, 2.0]),
            "module": lambda: m.call("angle", t),
        }}[{work!r}]
        started = threading.Event()
        def loop():
            while True:
                work()
                started.set()
        threading.Thread(target=loop, daemon=True).start()
        started.wait()
        time.sleep(0.05)
    """
    result = run_python(code, "-W", "ignore", check=False)
    assert (result.returncode, result.stderr) == (0, "")


def test_ctrl_c_ends_a_long_fit_at_once_and_the_next_call_works():
    code = """
        import os, signal, threading, time
        import numpy as np, sinusfit
        from sinusfit._testing import live_arrays
        x = np.zeros((300_000, 64))
        sinusfit.angle(1.0)  # the module's constants are made
        before = live_arrays()
        sent = []
        def interrupt():
            time.sleep(0.3)
            sent.append(time.perf_counter())
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=interrupt).start()
        begin = time.perf_counter()
        try:
            sinusfit.fit(x, 64.0, np.arange(1, 9.0))
            print("not interrupted", time.perf_counter() - begin)
        except KeyboardInterrupt:
            print("interrupted after", time.perf_counter() - sent[0])
        assert live_arrays() == before, (live_arrays(), before)
        A, phi = sinusfit.fit(np.cos(2 * np.pi * 5 * np.arange(64) / 64), 64.0, 5.0)
        assert abs(A - 1) < 1e-12 and abs(phi) < 1e-12, (A, phi)
    """
    result = run_python(code, "-W", "ignore")
    words = result.stdout.split()
    assert words[0] == "interrupted", result.stdout
    assert float(words[-1]) < 0.5
