"""The wheel, as a user gets it: built from the checkout with python3 -m build, installed with
pip into a fresh virtual environment, used from another folder, uninstalled without a trace."""

import json
import os
import re
import subprocess
import sys
import sysconfig
import zipfile
from pathlib import Path

import pytest

SOURCE = os.environ.get("SINUSFIT_SOURCE_DIR")
BUILD = os.environ.get("SINUSFIT_BUILD_DIR")
pytestmark = pytest.mark.skipif(not SOURCE or not BUILD, reason="run by CTest")


def run(command, **options):
    result = subprocess.run([str(c) for c in command], capture_output=True, text=True,
                            timeout=600, **options)
    if result.returncode != 0:
        raise AssertionError(f"{command}: exit {result.returncode}\n{result.stdout}\n{result.stderr}")
    return result.stdout


def clean_env(**extra):
    """The environment without the test's PYTHONPATH (it points at the build tree's package)
    and without any pip configuration of the machine: only what is on disk counts."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "LD_LIBRARY_PATH") and not k.startswith("PIP_")}
    env.update(PIP_CONFIG_FILE=os.devnull, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1",
               PYTHONDONTWRITEBYTECODE="1", **extra)
    return env


def tree(folder):
    return {str(p.relative_to(folder)) for p in Path(folder).rglob("*")}


def checkout_state():
    """What git sees in the checkout, ignored files included (an ignored folder is one line)."""
    if Path(SOURCE, ".git").exists():
        return run(["git", "-C", SOURCE, "status", "--porcelain", "--ignored", "--untracked-files=normal"])
    return sorted(str(p) for p in Path(SOURCE).glob("*")) + sorted(
        str(p) for p in Path(SOURCE, "platform/python").rglob("*"))


def version():
    text = Path(SOURCE, "CMakeLists.txt").read_text()
    return re.search(r"^project\(sinusfit VERSION ([0-9.]+)", text, re.MULTILINE).group(1)


FIT = """
import json, os, numpy as np, sinusfit
k = np.arange(1000)
A, phi = sinusfit.fit(1.5 * np.cos(2 * np.pi * 50 * k / 1000 + 0.6), 1000.0, 50.0)
maps = sorted({l.split()[-1] for l in open("/proc/self/maps") if ".so" in l.split()[-1]})
print(json.dumps({"file": sinusfit.__file__, "module": sinusfit.MODULE_PATH, "maps": maps,
                  "version": sinusfit.__version__, "A": A, "phi": phi}))
"""


def test_wheel_installs_runs_and_uninstalls_in_a_venv(tmp_path):
    python = sys.executable  # the interpreter the package is built for (Debian's by default)
    before = checkout_state()
    # The CMake build is kept in the build tree between runs; the wheel goes to a fresh folder.
    env = clean_env(SINUSFIT_PYTHON_BUILD_DIR=os.path.join(BUILD, "python-wheel"))
    run([python, "-m", "build", "--wheel", "--no-isolation", "--outdir", tmp_path / "dist",
         SOURCE], env=env, cwd=tmp_path)
    assert checkout_state() == before  # nothing written into the checkout

    # The name carries the tags of this interpreter, which pip accepts.
    py = f"cp{sys.version_info.major}{sys.version_info.minor}"
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    (wheel,) = (tmp_path / "dist").iterdir()
    assert wheel.name == f"sinusfit-{version()}-{py}-{py}-{platform}.whl"
    with zipfile.ZipFile(wheel) as z:
        names = set(z.namelist())
    info = f"sinusfit-{version()}.dist-info/"
    assert all(n.startswith(("sinusfit/", info)) for n in names), sorted(names)
    assert {"sinusfit/__init__.py", "sinusfit/dask.py", "sinusfit/py.typed",
            "sinusfit/_host.pyi", "sinusfit/_location.py", "sinusfit/_lib/sinusfit.so",
            "sinusfit/_lib/libmexhost.so", "sinusfit/_lib/libmx.so",
            "sinusfit/_lib/libmatlb.so"} <= names
    assert any(re.fullmatch(r"sinusfit/_host\.cpython-.*\.so", n) for n in names)

    venv = tmp_path / "env"
    run([python, "-m", "venv", "--system-site-packages", venv], env=env)
    empty = tree(venv)
    run([venv / "bin/python", "-m", "pip", "install", wheel], env=env)

    # From another folder, with nothing of the build tree on any path.
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    result = json.loads(run([venv / "bin/python", "-c", FIT], env=env, cwd=elsewhere))
    package = Path(result["file"]).parent
    assert package.is_relative_to(venv), result["file"]
    assert Path(result["module"]) == package / "_lib/sinusfit.so"
    ours = [m for m in result["maps"] if re.search(r"(libmexhost|libmx|libmatlb|sinusfit)\.so$", m)]
    assert len(ours) == 4 and all(Path(m).is_relative_to(package) for m in ours), result["maps"]
    assert result["version"] == version()
    assert (result["A"], result["phi"]) == pytest.approx((1.5, 0.6), abs=1e-12)

    # Every run path is relative to the file that holds it.
    libraries = sorted(package.rglob("*.so"))
    assert len(libraries) >= 5
    for library in libraries:
        dynamic = run(["readelf", "-d", library])
        paths = re.findall(r"\((?:RUNPATH|RPATH)\)\s+Library r(?:un)?path: \[(.*)\]", dynamic)
        entries = [p for path in paths for p in path.split(":") if p]
        assert entries and all(p.startswith("$ORIGIN") for p in entries), (library, paths)

    if Path(SOURCE, "platform/python/sinusfit/cli.py").exists():
        assert version() in run([venv / "bin/sinusfit", "--version"], env=env, cwd=elsewhere)

    run([venv / "bin/python", "-m", "pip", "uninstall", "--yes", "sinusfit"], env=env)
    assert tree(venv) == empty
