"""The installed package finds the module and the host's libraries relative to itself."""

import json
import os
import subprocess
import sys

import pytest


def test_installed_package_runs_from_its_prefix(tmp_path):
    build = os.environ.get("SINUSFIT_BUILD_DIR")
    cmake = os.environ.get("SINUSFIT_CMAKE", "cmake")
    if not build:
        pytest.skip("SINUSFIT_BUILD_DIR is not set")
    prefix = tmp_path / "prefix"
    subprocess.run([cmake, "--install", build, "--prefix", str(prefix)], check=True,
                   capture_output=True)
    site = prefix / os.environ.get("SINUSFIT_PYTHON_INSTALL_DIR", "lib/python3/dist-packages/sinusfit")
    assert (site / "py.typed").exists() and (site / "dask.py").exists()
    code = """
import json, numpy as np, sinusfit
s = np.arange(8.0)
A, phi = sinusfit.sinusfit(3 * np.cos(np.pi / 4 * s + 0.5), s, np.pi / 4)
maps = [l.split()[-1] for l in open("/proc/self/maps") if "libmexhost" in l or "sinusfit.so" in l]
print(json.dumps({"file": sinusfit.__file__, "module": sinusfit.MODULE_PATH, "A": A,
                  "phi": phi, "maps": sorted(set(maps))}))
"""
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_LIBRARY_PATH")}
    env["PYTHONPATH"] = str(site.parent)
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True,
                         text=True, env=env, cwd=tmp_path)
    result = json.loads(out.stdout)
    for path in [result["file"], result["module"], *result["maps"]]:
        assert os.path.realpath(path).startswith(os.path.realpath(prefix)), path
    assert len(result["maps"]) == 2
    assert (result["A"], result["phi"]) == pytest.approx((3.0, 0.5), rel=1e-14)
