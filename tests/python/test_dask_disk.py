"""The README's example of a signal on disk (a .npy file and a Zarr array, each larger than one
chunk) fitted on a LocalCluster, run as the README shows it."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("distributed")
pytest.importorskip("zarr")

README = Path(__file__).resolve().parents[2] / "README.md"


def readme_block():
    blocks = re.findall(r"```python\n(.*?)```", README.read_text(), re.DOTALL)
    (block,) = [b for b in blocks if "da.from_zarr" in b]
    shown = README.read_text().split(block, 1)[1]
    output = re.search(r"prints\n\n```\n(.*?)```", shown, re.DOTALL).group(1)
    return block, output


def test_the_readme_fits_a_npy_file_and_a_zarr_array_on_a_cluster(tmp_path):
    code, output = readme_block()
    script = tmp_path / "disk.py"
    script.write_text(code)
    result = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True,
                            text=True, timeout=300, env=dict(os.environ))
    assert result.returncode == 0, result.stderr
    assert result.stdout == output
    assert (tmp_path / "hum.npy").stat().st_size > 8_000_000 * 8
    assert (tmp_path / "hum.zarr").is_dir()
