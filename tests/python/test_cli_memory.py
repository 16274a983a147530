"""The sinusfit command reads a large .npy block by block: bounded resident memory."""

import os
import subprocess
import sys

from test_cli import command, csv_rows

N = 20_000_000  # 160 MB of float64
WRITE = f"""
import sys, numpy as np
out = np.lib.format.open_memmap(sys.argv[1], mode="w+", dtype=np.float64, shape=({N},))
step = 1 << 20
for k0 in range(0, {N}, step):
    k = np.arange(k0, min(k0 + step, {N}))
    out[k0:k0 + k.size] = 1.25 * np.cos(2 * np.pi * 50 * k / 1e6 + 0.4) + 1e-3 * np.sin(k)
out.flush()
"""


def test_a_2e7_sample_npy_within_150_mb(tmp_path):
    path = tmp_path / "big.npy"
    # Written by another process: a child's peak resident size starts from its parent's peak
    # (Linux carries it over fork and exec), so this process must stay small.
    subprocess.run([sys.executable, "-c", WRITE, str(path)], check=True, timeout=300)
    p = subprocess.Popen(command() + ["--freq", "50", "--rate", "1e6", "--format", "csv", str(path)],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # The output is a few lines, well within the pipes' buffers: wait first, for the child's
    # own resource usage (its peak resident size, in KiB), then read.
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    stdout, stderr = p.stdout.read(), p.stderr.read()
    assert p.returncode == 0, stderr
    peak = usage.ru_maxrss
    print(f"peak resident memory: {peak / 1024:.1f} MiB for {N} samples")
    assert peak < 150 * 1024
    row = csv_rows(stdout)[0]
    assert abs(float(row["amplitude"]) - 1.25) < 1e-6 and abs(float(row["phase_rad"]) - 0.4) < 1e-6
