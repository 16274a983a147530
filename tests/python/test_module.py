"""sinusfit.Module: any module by path, shared loads, call semantics and result conversion."""

import os
import pathlib
import pydoc
import shutil

import numpy as np
import pytest

import sinusfit
from sinusfit._testing import holders
from conftest import run_python


def test_functions_are_listed_in_table_order():
    with sinusfit.Module(sinusfit.MODULE_PATH) as m:
        assert m.functions == (("sinusfit", 3, 2), ("angle", 1, 1))
        assert all(isinstance(f, sinusfit.FunctionInfo) for f in m.functions)
        assert m.functions[0].outputs == 2 and m.functions[1].name == "angle"


NARGOUT = {
    # name: (function, nargout, expected)
    "declared count": ("fine", None, (1.0, 2.0, 3.0, 4.0)),
    "fewer": ("fine", 2, (1.0, 2.0)),
    "one is the value itself": ("fine", 1, 1.0),
    "none still gives the first": ("fine", 0, 1.0),
    "declared one": ("deliversConstant", None, 42.0),
    "unassigned second output": ("twice", 1, 1.0),
}


@pytest.mark.parametrize("function, nargout, expected", NARGOUT.values(), ids=NARGOUT.keys())
def test_nargout_decides_between_a_value_and_a_tuple(echo, function, nargout, expected):
    assert echo.call(function, nargout=nargout) == expected


M = np.array([[1.0, 2.5, -3.0], [4.0, np.inf, -0.0]])
Z = np.array([[1 + 2j, -3], [0.5j, 4 - 0j]])
ECHO = {
    # name: (input, expected output)
    "float is a float": (2.5, 2.5),
    "int is a float": (7, 7.0),
    "complex is a complex": (3 - 4j, 3 - 4j),
    "1x1 array is a float": (np.array([[5.0]]), 5.0),
    "1-D is a row": (np.array([1.0, 2.0, 3.0]), np.array([[1.0, 2.0, 3.0]])),
    "list is a row": ([1, 2], np.array([[1.0, 2.0]])),
    "C-ordered matrix": (M, M),
    "F-ordered matrix": (np.asfortranarray(M), M),
    "complex matrix": (Z, Z),
    "empty matrix": (np.zeros((0, 3)), np.zeros((0, 3))),
    "str": ("hum at 50 Hz", "hum at 50 Hz"),
    "str beyond 16 bits": ("a\U0001F600\u00e9", "a\U0001F600\u00e9"),
    "empty str": ("", ""),
}


@pytest.mark.parametrize("value, expected", ECHO.values(), ids=ECHO.keys())
def test_results_convert_back(echo, value, expected):
    result = echo.call("deliversInput", value)
    assert type(result) is type(expected)
    if isinstance(expected, np.ndarray):
        assert result.shape == expected.shape and result.dtype == expected.dtype
        np.testing.assert_array_equal(result, expected)
    else:
        assert result == expected


def test_an_output_never_aliases_a_borrowed_input(echo):
    x = np.arange(6.0)
    out = echo.call("deliversInput", x)
    x[:] = -1
    np.testing.assert_array_equal(out, [[0, 1, 2, 3, 4, 5]])


def test_an_output_that_was_not_assigned_is_none(echo):
    assert echo.call("deliversInput") is None


def test_a_path_already_loaded_shares_the_load(tmp_path):
    path = sinusfit.MODULE_PATH
    sinusfit.angle(1.0)  # the package holds the shipped module from its first use
    held = holders(path)
    assert held >= 1
    link = tmp_path / "link.so"
    link.symlink_to(path)
    a = sinusfit.Module(path)
    b = sinusfit.Module(str(link))  # the same file by another name
    assert holders(path) == held + 2
    a.close()
    a.close()  # closing twice is harmless
    assert a.closed and "closed" in repr(a)
    assert b.call("sinusfit", [1.0, -1.0], [0, 1], np.pi) == pytest.approx((2.0, 0.0), abs=1e-15)
    with pytest.raises(ValueError, match="is closed"):
        a.call("angle", 1.0)
    b.close()
    assert holders(path) == held
    assert sinusfit.angle(-1.0) == np.pi


def test_the_last_holder_unloads_and_the_file_loads_again(hostile_dir):
    path = os.path.join(hostile_dir, "twin.so")
    for _ in range(2):
        with sinusfit.Module(path) as m:
            assert holders(path) == 1
            assert m.call("fine", nargout=1) == 1.0
        assert holders(path) == 0


@pytest.mark.parametrize(
    "file, message",
    [
        ("missing.so", "cannot be loaded: .*No such file"),
        ("noEntry.so", "it does not export mexLibrary"),
        ("version2.so", "LibraryInfo version is 2, expected 1"),
        ("nameTwice.so", "the function table lists 'fine' twice"),
        ("initFails.so", "initialiser 2 raised an error: hostile: the second initialiser refuses"),
    ],
)
def test_modules_the_host_refuses_raise_load_error(hostile_dir, file, message):
    path = os.path.join(hostile_dir, file)
    with pytest.raises(sinusfit.LoadError, match=f"^module '{path}': {message}") as raised:
        sinusfit.Module(path)
    assert isinstance(raised.value, OSError)
    assert holders(path) == 0


def test_unknown_function_names_what_the_module_has():
    with pytest.raises(ValueError, match="has no function 'fit'; it has: sinusfit, angle"):
        sinusfit.Module(sinusfit.MODULE_PATH).call("fit", 1.0)


def test_help_describes_the_public_names():
    text = pydoc.render_doc(sinusfit, renderer=pydoc.plaintext)
    for needle in ["fit(signal, rate, freq, axis=...)", "class Module", "class ModuleError",
                   "class ModuleWarning", "sinusfit(target, support, frq", "angle(h",
                   "set_threads(n)", "positions 0, 1, ..., N-1"]:
        assert needle in text
    for name in sinusfit.__all__:
        assert getattr(sinusfit, name).__doc__ or name == "MODULE_PATH"
    assert os.path.exists(os.path.join(os.path.dirname(sinusfit.__file__), "py.typed"))


def test_import_loads_nothing_until_first_use():
    code = """
        import sys, sinusfit
        from sinusfit._testing import holders
        held = [holders(sinusfit.MODULE_PATH)]
        sinusfit.angle(1.0)
        held.append(holders(sinusfit.MODULE_PATH))
        print(held, "dask" in sys.modules)
    """
    assert run_python(code).stdout.split() == ["[0,", "1]", "False"]


def test_the_package_functions_are_found_again_after_the_module_is_unloaded():
    # The functions are looked up once a load: a new load must not use the old one's entries.
    code = """
        import sinusfit
        from sinusfit import _host
        from sinusfit._testing import holders
        first = sinusfit.angle(1.0), sinusfit.sinusfit([1, 0, -1, 0], [0, 1, 2, 3], 1.5707963267948966)
        _host._shutdown()
        gone = holders(sinusfit.MODULE_PATH)
        with sinusfit.Module(sinusfit.MODULE_PATH) as m:  # another load takes the old one's place
            m.call("angle", 2.0)
        again = sinusfit.angle(1.0), sinusfit.sinusfit([1, 0, -1, 0], [0, 1, 2, 3], 1.5707963267948966)
        print(first == again, gone, holders(sinusfit.MODULE_PATH))
    """
    assert run_python(code).stdout.split() == ["True", "0", "1"]


@pytest.mark.parametrize("refused", ["version2.so", "nameUnterminated.so", "noFunctions.so",
                                     "entryThrows.so"])
@pytest.mark.parametrize("then", ["exit", "shutdown and call", "call"])
def test_a_refused_module_leaves_the_runtime_as_it_found_it(hostile_dir, refused, then):
    # The refused module binds the runtime's arithmetic (libmatlb) into the runtime before its
    # records are read; closing it unloads that library, since nothing else holds it yet.
    code = f"""
        import numpy as np, sinusfit
        try:
            sinusfit.Module({os.path.join(hostile_dir, refused)!r})
        except sinusfit.LoadError:
            pass
        then = {then!r}
        if then != "exit":
            if then.startswith("shutdown"):
                sinusfit._host._shutdown()
            import sqlite3  # maps something new where the library was
            s = np.arange(200_000.0)
            w = 2 * np.pi * 1000 / s.size
            A, phi = sinusfit.sinusfit(2 * np.cos(w * s + 0.25), s, w)
            assert abs(A - 2) < 1e-9 and abs(phi - 0.25) < 1e-9, (A, phi)
            assert sinusfit.angle(-1.0) == np.pi
    """
    assert run_python(code).returncode == 0


def test_a_module_that_was_never_initialised_is_refused():
    m = sinusfit.Module.__new__(sinusfit.Module)
    for use in [lambda: m.call("angle", 1.0), lambda: m.functions, lambda: m.close(),
                lambda: m.path, lambda: m.closed, lambda: repr(m)]:
        with pytest.raises(TypeError, match="never initialised"):
            use()


def test_paths_are_taken_as_open_takes_them(tmp_path):
    with pytest.raises(ValueError, match="embedded null byte"):
        sinusfit.Module(sinusfit.MODULE_PATH + "\0junk")
    with pytest.raises(ValueError, match="embedded null byte"):
        sinusfit.Module(os.fsencode(sinusfit.MODULE_PATH) + b"\0junk")
    with pytest.raises(TypeError):
        sinusfit.Module(3)
    with sinusfit.Module(pathlib.Path(sinusfit.MODULE_PATH)) as m:
        assert m.path == sinusfit.MODULE_PATH and m.call("angle", -1.0) == np.pi
    # A file name that is not UTF-8, as bytes and as os.fsdecode gives it.
    name = os.path.join(os.fsencode(tmp_path), b"m\xff\xfe.so")
    shutil.copyfile(sinusfit.MODULE_PATH, name)
    for path in [name, os.fsdecode(name)]:
        with sinusfit.Module(path) as m:
            assert m.path == os.fsdecode(name)
            assert repr(os.fsdecode(name)) in repr(m)
            assert m.call("angle", -1.0) == np.pi
    os.remove(name)
    with pytest.raises(sinusfit.LoadError) as refused:
        sinusfit.Module(name)
    assert os.fsdecode(name) in str(refused.value)
