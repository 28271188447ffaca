"""Importing PyZirv: one module object per process, its attributes, its failure paths."""
import os
import subprocess
import sys
import textwrap
import types
import warnings

import pytest

import PyZirv


def needs_test_build(hook):
    """Skips a test of a hook that only the test build compiles in (not the wheel users get)."""
    return pytest.mark.skipif(not hasattr(PyZirv, hook), reason="test build only")


def run_python(code):
    """Runs code in a fresh interpreter process with this one's import path."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                          capture_output=True, text=True, timeout=120)


def test_reimport_gives_same_module_and_classes():
    cyzi, exc = PyZirv.CyZi, PyZirv.ZirvException
    del sys.modules["PyZirv"]
    import PyZirv as again
    assert again is PyZirv
    assert sys.modules["PyZirv"] is PyZirv
    assert again.CyZi is cyzi and again.ZirvException is exc


@pytest.mark.parametrize("attr, module", [
    ("array", "array"), ("ctypes", "ctypes"), ("inspect", "inspect"), ("numbers", "numbers"),
    ("np", "numpy"), ("os", "os"), ("sys", "sys"), ("time", "time"), ("timeit", "timeit"),
])
def test_bound_modules(attr, module):
    assert getattr(PyZirv, attr) is sys.modules[module]


def test_bound_names():
    import collections
    import copy
    assert PyZirv.OrderedDict is collections.OrderedDict
    assert PyZirv.deepcopy is copy.deepcopy
    assert PyZirv._pymodule_parts == PyZirv._pymodule.split(".")
    assert len(PyZirv._pymodule_parts) == 2
    assert PyZirv._appname == "PyZirv"
    assert PyZirv._python_version == sys.version_info


CLASS_ORDER = ["CyZi", "channelInfo", "pvctrl", "ZirvException", "monitorpolicy", "pvdata", "pvgroup",
               "bschannel", "BSData", "XQDBPMData", "CyZirv"]


@pytest.mark.parametrize("name", ["CyZi", "channelInfo", "pvctrl", "ZirvException", "monitorpolicy",
                                  "pvdata", "pvgroup"])
def test_classes_published_under_module(name):
    cls = getattr(PyZirv, name)
    assert cls.__module__ == "PyZirv" and cls.__name__ == name


def test_classes_published_in_order():
    published = [k for k, v in vars(PyZirv).items() if isinstance(v, type) and k in CLASS_ORDER]
    assert published == [c for c in CLASS_ORDER if c in published]


@pytest.mark.parametrize("name", [
    "openCallbackDictGlobal", "hmd", "handleMonDictGlobal", "monDictGlobal", "openDictGlobal",
    "getDictGlobal", "putDictGlobal", "py_cb", "py_cb_handle", "py_cb_handle_open", "cbobjt",
    "PYZIRV_PRINT_LEVEL", "PYZIRV_PRINT_LOW", "PYZIRV_PRINT_HIGH",
])
def test_private_state_is_invisible(name):
    assert not hasattr(PyZirv, name)


def test_docstring_names_the_library():
    assert "ZIRV" in PyZirv.__doc__ and "CyZi()" in PyZirv.__doc__


def test_second_interpreter_is_refused():
    # The second interpreter shares the first one's interpreter lock, so the module's own check
    # decides (from 3.12 on, Python itself refuses the module in an isolated one).
    r = run_python("""
        import sys
        import PyZirv
        if sys.version_info >= (3, 13):
            import _interpreters as interpreters
            e = interpreters.run_string(interpreters.create("legacy"), "import PyZirv")
            print(f"REFUSED <class '{e.type.__name__}'>: {e.msg}")
        else:
            import _xxsubinterpreters as interpreters
            iid = interpreters.create(**({"isolated": False} if sys.version_info >= (3, 12) else {}))
            try:
                interpreters.run_string(iid, "import PyZirv")
            except Exception as e:
                print("REFUSED", e)
    """)
    assert r.returncode == 0, r.stderr
    assert ("ImportError'>: Interpreter change detected - this module can only be loaded "
            "into one interpreter per process.") in r.stdout


def test_import_on_the_python_built_for_warns_nothing():
    r = run_python("""
        import warnings
        warnings.filterwarnings("error", category=RuntimeWarning)
        import PyZirv
        print("IMPORTED", PyZirv._python_version[:2])
    """)
    assert r.returncode == 0, r.stderr
    assert f"IMPORTED {tuple(sys.version_info[:2])}" in r.stdout


def test_import_without_numpy_fails_and_can_be_retried():
    r = run_python("""
        import sys, traceback
        sys.modules["numpy"] = None          # makes "import numpy" raise ImportError
        try:
            import PyZirv
        except ImportError as e:
            names = [f.name for f in traceback.extract_tb(e.__traceback__)]
            print("FAILED", "init PyZirv" in names)
        del sys.modules["numpy"]
        sys.modules.pop("PyZirv", None)
        import PyZirv
        print("RETRIED", PyZirv.np is sys.modules["numpy"])
    """)
    assert r.returncode == 0, r.stderr
    assert "FAILED True" in r.stdout and "RETRIED True" in r.stdout


# The one translation of C++ exceptions into Python errors (test builds only).
TRANSLATIONS = [
    ("bad_alloc", MemoryError, None),
    ("bad_cast", TypeError, None),
    ("bad_typeid", TypeError, None),
    ("domain_error", ValueError, "domain"),
    ("invalid_argument", ValueError, "invalid"),
    ("ios_failure", OSError, None),
    ("out_of_range", IndexError, "range"),
    ("overflow_error", OverflowError, "overflow"),
    ("range_error", ArithmeticError, "range error"),
    ("underflow_error", ArithmeticError, "underflow"),
    ("exception", RuntimeError, "plain"),
    ("other", RuntimeError, "Unknown exception"),
]


@needs_test_build("_test_throw")
@pytest.mark.parametrize("kind, exc, text", TRANSLATIONS)
def test_cpp_exception_translation(kind, exc, text):
    with pytest.raises(exc) as info:
        PyZirv._test_throw(kind)
    assert type(info.value) is exc
    if text is not None:
        assert str(info.value).startswith(text)


@needs_test_build("_test_throw")
@pytest.mark.parametrize("kind", [k for k, _, _ in TRANSLATIONS])
def test_pending_python_error_wins(kind):
    with pytest.raises(KeyError):
        PyZirv._test_throw(kind, True)


@needs_test_build("_test_exact_str_cell")
@pytest.mark.parametrize("value, exc", [
    ("x" * 39, None),
    ("", None),
    ("x" * 40, ValueError),
    ("a\0b", ValueError),
    ("caf\u00e9", UnicodeEncodeError),
    (type("S", (str,), {})("abc"), TypeError),
    (b"abc", TypeError),
    (None, TypeError),
])
def test_string_cell_argument(value, exc):
    if exc is None:
        assert PyZirv._test_exact_str_cell(value) == value
    else:
        with pytest.raises(exc):
            PyZirv._test_exact_str_cell(value)


# ---- the start-up's decoration, version check and exec step ------------------------------------

# The 28 methods start-up wraps with verify_handlepv, in the order it wraps them.
DECORATED = [
    "setPyConnectCallbackFn", "isConnected", "supplementHandle", "printHandle", "getStatus",
    "getDescription", "hasDescription", "getUnits", "getPrecision", "hasAlarmStatusSeverity",
    "getAlarmStatusSeverity", "getTimeStamp", "getTimeStampAsDate", "getChannelInfo", "getWFAsString",
    "isEnum", "getEnumStrings", "getEnumFromString", "getStringFromEnum", "setDbrBase", "getDbrBase",
    "setGetCacheWaitPolicy", "setGetActionWhenMonitorPolicy", "getNonBlocking", "get", "getList",
    "getArray", "waitForGetEvent",
]


def is_wrapper(o):
    return getattr(o, "__qualname__", None) == "verify_handlepv.<locals>.wrapper"


def test_the_28_decorated_methods_and_no_other():
    assert len(DECORATED) == len(set(DECORATED)) == 28
    wrapped = [name for name, o in vars(PyZirv.CyZirv).items() if is_wrapper(o)]
    assert sorted(wrapped) == sorted(DECORATED)


@needs_test_build("_test_decorate")
def test_decoration_of_a_class_missing_a_method_fails():
    def method(self, handle):
        return handle

    whole = type("Whole", (), {name: method for name in DECORATED})
    PyZirv._test_decorate(whole)
    assert all(is_wrapper(vars(whole)[name]) for name in DECORATED)

    missing = DECORATED.index("getEnumStrings")
    lacking = type("Lacking", (), {name: method for name in DECORATED if name != "getEnumStrings"})
    with pytest.raises(AttributeError, match="getEnumStrings"):
        PyZirv._test_decorate(lacking)
    assert [is_wrapper(vars(lacking).get(name)) for name in DECORATED] == \
        [True] * missing + [False] * (28 - missing)      # those before it stay wrapped


@needs_test_build("_test_check_version")
def test_version_check_warns_of_another_interpreter():
    major, minor = sys.version_info[:2]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert PyZirv._test_check_version(major, minor) is None        # the interpreter built for
    with pytest.warns(RuntimeWarning) as caught:
        assert PyZirv._test_check_version(major, minor + 1) is None    # warns and goes on
    assert [str(w.message) for w in caught] == [
        f"compiletime version {major}.{minor} of module 'PyZirv' does not match runtime version {major}.{minor + 1}"]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning):
            PyZirv._test_check_version(major, minor + 1)             # as an error it fails the start-up


@needs_test_build("_test_exec")
def test_exec_step_again():
    classes = {name: getattr(PyZirv, name) for name in CLASS_ORDER}
    assert PyZirv._test_exec(PyZirv) is None          # the initialised module: nothing happens
    with pytest.raises(RuntimeError) as e:
        PyZirv._test_exec(types.ModuleType("PyZirv"))
    assert str(e.value) == "Module 'PyZirv' has already been imported. Re-initialisation is not supported."
    assert {name: getattr(PyZirv, name) for name in CLASS_ORDER} == classes
    assert sys.modules["PyZirv"] is PyZirv
