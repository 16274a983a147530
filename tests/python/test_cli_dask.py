"""The sinusfit command on a real Dask cluster: a scheduler and two workers on the loopback
address, started by the test with a time limit and stopped by it."""

import json
import os
import shutil
import subprocess
import time

import numpy as np
import pytest

from test_cli import command

pytest.importorskip("distributed")


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    dask = shutil.which("dask") or ""
    if not dask:
        pytest.skip("the dask command (python3-distributed) is not installed")
    d = tmp_path_factory.mktemp("cluster")
    info = d / "scheduler.json"
    env = dict(os.environ)
    common = ["--no-dashboard"]
    procs = [subprocess.Popen([dask, "scheduler", "--host", "127.0.0.1", "--port", "0",
                               "--scheduler-file", str(info), *common],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)]
    try:
        deadline = time.monotonic() + 60
        while not info.exists() and time.monotonic() < deadline:
            time.sleep(0.1)
        assert info.exists(), "the scheduler did not start within 60 s"
        for _ in range(2):
            procs.append(subprocess.Popen(
                [dask, "worker", "--scheduler-file", str(info), "--host", "127.0.0.1",
                 "--nworkers", "1", "--nthreads", "1", *common],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env))
        from distributed import Client

        with Client(scheduler_file=str(info), timeout=60) as client:
            client.wait_for_workers(2, timeout=60)
            address = client.scheduler.address
        yield address
    finally:
        for p in reversed(procs):
            p.terminate()
        for p in reversed(procs):
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def fit(*args):
    r = subprocess.run(command() + ["--format", "json", *map(str, args)], capture_output=True,
                       text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout), r.stderr


def warned(stderr):
    return [line for line in stderr.splitlines() if line.startswith("warning: ")]


def test_dask_equals_one_machine(cluster, tmp_path):
    rng = np.random.default_rng(3)
    n = 300_000
    k = np.arange(n)
    x = np.stack([2.0 * np.cos(2 * np.pi * 60 * k / 1e4 + 1.1) + rng.normal(0, 0.2, n),
                  0.5 * np.cos(2 * np.pi * 61 * k / 1e4) + 0.01], axis=1)
    np.save(tmp_path / "x.npy", x)
    t = 2.0 + np.concatenate([k[:1000], k[1500:3000]]) / 1e3
    with open(tmp_path / "t.csv", "w") as f:
        f.write("t,v\n" + "".join(f"{a!r},{b!r}\n" for a, b in zip(t, x[: t.size, 0])))
    for args in (["--freq", "60,61", "--rate", "1e4", "--block", "40000", tmp_path / "x.npy"],
                 ["--freq", "60", "--window", "10", "--hop", "7", "--rate", "1e4", "--block", "40000",
                  tmp_path / "x.npy"],
                 ["--freq", "60", "--time", "t", "--block", "700", tmp_path / "t.csv"]):
        here, here_err = fit(*args)
        # N local worker processes as well, once (each run starts and stops its own cluster).
        for where in (cluster, "local:2") if "60,61" in args else (cluster,):
            there, there_err = fit("--dask", where, *args)
            # (Distributed may log on standard error under load: only the warnings are compared.)
            assert there["warnings"] == here["warnings"] and warned(there_err) == warned(here_err)
            assert len(there["results"]) == len(here["results"])
            for a, b in zip(there["results"], here["results"]):
                assert a["amplitude"] == pytest.approx(b["amplitude"], rel=1e-14)
                assert a["phase_rad"] == pytest.approx(b["phase_rad"], abs=1e-14)
                assert {k: v for k, v in a.items() if k not in ("amplitude", "phase_rad")} == \
                    {k: v for k, v in b.items() if k not in ("amplitude", "phase_rad")}
        if args[0] == "--freq" and "60,61" in args:
            # Decided on the totals, on the cluster as here: ch2's offset warns once per frequency.
            assert {("ch2", 60.0), ("ch2", 61.0)} <= {(w["channel"], w["freq_hz"]) for w in there["warnings"]}
