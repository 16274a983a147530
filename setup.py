"""The Python package's build step: the project's CMake builds the compiled host, the runtime
libraries and the module, and installs them, self-contained, into the package's folder.

The metadata is in pyproject.toml; the version is the one of project(sinusfit VERSION ...) in
CMakeLists.txt. Everything the build writes (setuptools' build base, the CMake build it drives,
the metadata) goes under build-python/, or under $SINUSFIT_PYTHON_BUILD_DIR when set. Offline:
only the machine's CMake, compiler, pybind11 and numpy are used.
"""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent
WORK = Path(os.environ.get("SINUSFIT_PYTHON_BUILD_DIR") or ROOT / "build-python").resolve()
WORK.mkdir(parents=True, exist_ok=True)


def project_version() -> str:
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    found = re.search(r"^project\(sinusfit VERSION ([0-9][0-9.]*)", text, re.MULTILINE)
    if not found:
        raise SystemExit("setup.py: no project(sinusfit VERSION ...) in CMakeLists.txt")
    return found.group(1)


class CMakeBuild(build_ext):
    """Builds and installs the package with CMake in place of setuptools' own compiler calls."""

    def run(self) -> None:
        if self.inplace:
            raise SystemExit(
                "setup.py: no in-place (editable) build: it would write into the source tree; "
                "use the CMake build (PYTHONPATH=build/python) for development"
            )
        cmake = os.environ.get("CMAKE") or shutil.which("cmake") or "cmake"
        tree = WORK / "cmake"
        stage = WORK / "stage"
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(len(os.sched_getaffinity(0)))
        self._run([cmake, "-S", str(ROOT), "-B", str(tree),
                   "-DCMAKE_BUILD_TYPE=RelWithDebInfo",  # as the tested build; stripped below
                   f"-DPython3_EXECUTABLE={sys.executable}",
                   "-DSINUSFIT_PYTHON=ON",
                   "-DSINUSFIT_PYTHON_WHEEL=ON",
                   "-DSINUSFIT_TESTS=OFF",
                   "-DSINUSFIT_BENCH=OFF",
                   "-DSINUSFIT_OCTAVE=OFF",
                   "-DSINUSFIT_MEXCALL=OFF",
                   "-DSINUSFIT_INSTALL=OFF"])
        self._run([cmake, "--build", str(tree), "--target", "sinusfit_python", "-j", jobs])
        shutil.rmtree(stage, ignore_errors=True)
        self._run([cmake, "--install", str(tree), "--component", "python", "--strip",
                   "--prefix", str(stage)])
        package = Path(self.build_lib) / "sinusfit"
        shutil.rmtree(package / "_lib", ignore_errors=True)
        shutil.copytree(stage / "sinusfit", package, dirs_exist_ok=True)

    def _run(self, command: list) -> None:
        print(" ".join(command), flush=True)
        subprocess.run(command, check=True)

    def get_outputs(self) -> list:
        return []


setup(
    version=project_version(),
    # Marks the distribution as compiled (the wheel's cp311-cp311-linux_x86_64 tags); CMake
    # builds it, not setuptools.
    ext_modules=[Extension("sinusfit._host", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    options={
        "build": {"build_base": str(WORK / "setuptools")},
        "egg_info": {"egg_base": str(WORK)},
    },
)
