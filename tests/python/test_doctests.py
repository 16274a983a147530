"""Every example in the package's docstrings runs and prints what it shows."""

import doctest
import importlib

import pytest

MODULES = ["sinusfit", "sinusfit.dask", "sinusfit._host", "sinusfit.cli"]


@pytest.mark.parametrize("name", MODULES)
def test_docstring_examples(name):
    if name == "sinusfit.dask":
        pytest.importorskip("distributed")
    try:
        module = importlib.import_module(name)
    except ModuleNotFoundError as missing:
        if missing.name != name:
            raise
        pytest.skip(f"{name} is not part of this build")
    finder = doctest.DocTestFinder()
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    tests = finder.find(module)
    for test in tests:
        runner.run(test)
    result = runner.summarize(verbose=False)
    assert result.failed == 0, f"{result.failed} of {result.attempted} examples failed (see above)"


def test_the_examples_are_found():
    found = sum(len(t.examples) for t in doctest.DocTestFinder().find(importlib.import_module("sinusfit")))
    assert found >= 10
