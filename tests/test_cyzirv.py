"""The CyZirv object: life, the exception switch, error objects, and handle-or-name resolution
(the slots and the verify_handlepv decorator), against the test IOC."""
import copy
import gc
import os
import pickle
import subprocess
import sys
import textwrap

import pytest

import PyZirv

PREFIX_TEXT = "Exception raised in PyZirv:"
NOT_SERVED = "ZIRV:NOBODY:SERVES:THIS"


def wrapper_text(method, message):
    return f"Exception raised in PyZirv: {method} \n{message}"


# ---- life -----------------------------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs", [((), {}), ((1,), {"x": 2})])
def test_construction_prints_two_lines(ioc, capsys, args, kwargs):
    PyZirv.CyZirv(*args, **kwargs)
    assert capsys.readouterr().out.splitlines() == [
        f"PY_VERSION_HEX is  {hex(sys.hexversion)}",
        "USING PUBLIC PyZirv INTERFACE FOR CALLBACKS",
    ]


def test_subclass_is_built_like_the_class(ioc):
    class Mine(PyZirv.CyZirv):
        pass
    assert Mine().enableExceptions is False


def test_release_does_not_end_channel_access(ioc):
    first = PyZirv.CyZirv()
    second = PyZirv.CyZirv()
    h = second.open(ioc.pv("DBL"))
    del first
    gc.collect()
    assert second.isConnected(h)
    assert second.isConnected(second.open(ioc.pv("LONG")))


def test_init_again_keeps_channels(zirv, ioc):
    h = zirv.open(ioc.pv("DBL"))
    assert zirv.init() is None
    assert zirv.isConnected(h)


def test_terminate_in_own_process(ioc):
    code = textwrap.dedent(f"""
        import PyZirv
        z = PyZirv.CyZirv()
        h = z.open({ioc.pv("DBL")!r})
        assert z.isConnected(h)
        assert z.terminate() is None
        print("TERMINATED")
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    run = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert "TERMINATED" in run.stdout


@pytest.mark.parametrize("do", [pickle.dumps, copy.copy, copy.deepcopy])
def test_pickling_refused(zirv, do):
    with pytest.raises(TypeError, match="^no default __reduce__ due to non-trivial __cinit__$"):
        do(zirv)


def test_setstate_refused(zirv):
    with pytest.raises(TypeError, match="^no default __reduce__ due to non-trivial __cinit__$"):
        zirv.__setstate__({})


# ---- the exception switch ---------------------------------------------------------------------

@pytest.mark.parametrize("call, result", [
    (lambda z: z.withExceptions(), True),
    (lambda z: z.withExceptions(0), False),
    (lambda z: z.withExceptions(exceptions=[1]), True),
    (lambda z: z.withExceptions(""), False),
])
def test_with_exceptions(zirv, call, result):
    assert call(zirv) is result
    assert zirv.enableExceptions is result


@pytest.mark.parametrize("value, result", [("yes", True), (0, False), ([], False), (1.5, True)])
def test_enable_exceptions_property(zirv, value, result):
    assert zirv.enableExceptions is False
    zirv.enableExceptions = value
    assert zirv.enableExceptions is result


def test_enable_exceptions_cannot_be_deleted(zirv):
    with pytest.raises(NotImplementedError, match="^__del__$"):
        del zirv.enableExceptions


def test_enable_exceptions_keeps_value_when_truth_test_raises(zirv):
    class Bad:
        def __bool__(self):
            raise ZeroDivisionError("no truth")
    zirv.enableExceptions = True
    with pytest.raises(ZeroDivisionError):
        zirv.enableExceptions = Bad()
    assert zirv.enableExceptions is True


# ---- error objects and the status idiom (test-build hooks) ----------------------------------

needs_hooks = pytest.mark.skipif(not hasattr(PyZirv.CyZirv, "_test_prepareZirvException"),
                                 reason="module built without ZIRV_TEST_HOOKS")


@needs_hooks
@pytest.mark.parametrize("handle_of, name, expect_name", [
    (None, None, None),            # no handle: no name
    ("DBL", None, "DBL"),          # a handle and no name: the channel's name
    ("DBL", "given", "given"),     # both: the given name
])
def test_prepare_zirv_exception(zirv, ioc, handle_of, name, expect_name):
    handle = zirv.open(ioc.pv(handle_of)) if handle_of else 0
    exc = zirv._test_prepareZirvException(1017, "x", handle=handle, pv_name=name)
    assert isinstance(exc, PyZirv.ZirvException)
    expect = ioc.pv(expect_name) if expect_name == "DBL" else expect_name
    assert (exc.type, exc.source, exc.handle, exc.name, exc.error_code) == ("ZirvError", "x", handle, expect, 1017)
    assert exc.error_text == "ZIRV ERROR: EZIRV_INVALID_HANDLE"
    assert exc.error_info == "Handle does not exist! "


@needs_hooks
@pytest.mark.parametrize("code, text", [(1, "SUCCESS: IZIRV_NORMAL"), (801, "INVALID ERROR CODE: 801")])
def test_prepare_zirv_exception_texts(zirv, code, text):
    assert zirv._test_prepareZirvException(code, "src").error_text == text


@needs_hooks
def test_status_idiom_is_silent_with_exceptions_off(zirv, capfd):
    assert zirv._test_reportStatus(1017, "label", 0) == 1017
    assert capfd.readouterr().out == ""


@needs_hooks
def test_status_idiom_raises_with_exceptions_on(zirv, ioc):
    h = zirv.open(ioc.pv("DBL"))
    zirv.withExceptions(True)
    with pytest.raises(PyZirv.ZirvException) as info:
        zirv._test_reportStatus(1021, "getMine", h)
    exc = info.value
    assert (exc.type, exc.source, exc.handle, exc.name, exc.error_code) == ("ZirvError", "getMine", h, ioc.pv("DBL"), 1021)
    assert zirv._test_reportStatus(1, "getMine", h) == 1


# ---- resolution slots -------------------------------------------------------------------------

def test_check_for_handle_without_force_opens_nothing(zirv, ioc):
    name = ioc.pv("STR")
    if zirv.getHandleFromPV(name):
        pytest.skip("opened earlier in this process")
    assert zirv.checkForHandle(name, False) == 0
    assert zirv.getHandleFromPV(name) == 0
    h = zirv.checkForHandle(name)
    assert h != 0 and zirv.getHandleFromPV(name) == h
    assert zirv.checkForHandle(pv=name, force=False) == h


def test_check_for_handle_list(zirv, ioc):
    names = [ioc.pv("WF:CHAR"), ioc.pv("WF:SHORT").encode()]
    assert zirv.checkForHandleList([]) == []
    handles = zirv.checkForHandleList(names)
    assert len(handles) == 2 and all(handles)
    assert all(zirv.isConnected(h) for h in handles)
    assert zirv.checkForHandleList(names, False) == handles
    assert zirv.checkForHandleList(["ZIRV:NOT:OPEN:A", "ZIRV:NOT:OPEN:B"], force=False) == [0, 0]
    assert zirv.getHandleFromPV("ZIRV:NOT:OPEN:A") == 0


def test_check_for_group_handle_without_force(zirv):
    assert zirv.checkForGroupHandle("ZIRV_NO_GROUP", False) == 0


class MyStr(str):
    pass


@pytest.mark.parametrize("call, error, text", [
    (lambda z: z.checkForHandle(b"x"), TypeError,
     "Argument 'pv' has incorrect type (expected str, got bytes)"),
    (lambda z: z.checkForHandle(MyStr("x")), TypeError,
     "Argument 'pv' has incorrect type (expected str, got MyStr)"),
    (lambda z: z.checkForHandleList(("x",)), TypeError,
     "Argument 'pvList' has incorrect type (expected list, got tuple)"),
    (lambda z: z.checkForHandleList(None), TypeError, "object of type 'NoneType' has no len()"),
    (lambda z: z.checkForHandleList([1]), TypeError, None),
    (lambda z: z.checkForGroupHandle(1), TypeError,
     "Argument 'gName' has incorrect type (expected str, got int)"),
    (lambda z: z.checkForHandle(None), TypeError, None),
    (lambda z: z.checkForHandle("ZIRV:\u00e9", False), UnicodeEncodeError, None),
])
def test_check_for_handle_bad_arguments(zirv, call, error, text):
    with pytest.raises(error) as info:
        call(zirv)
    if text:
        assert str(info.value) == text


def test_subclass_check_for_handle_is_used_by_the_slot(ioc):
    calls = []

    class Mine(PyZirv.CyZirv):
        def checkForHandle(self, pv, force=True):
            calls.append((pv, force))
            return super().checkForHandle(pv, force)

    z = Mine()
    name = ioc.pv("DBL")
    assert z.initCallbackComplete(name) is True       # undecorated: resolves through slot 2
    assert z.isConnected(name) is True                # decorated: through the Python method
    assert calls == [(name, True), (name, True)]


# ---- verify_handlepv --------------------------------------------------------------------------

def test_decorated_methods_are_wrappers():
    wrapped = PyZirv.CyZirv.__dict__["isConnected"]
    assert wrapped.__name__ == "wrapper"
    assert wrapped.__qualname__ == "verify_handlepv.<locals>.wrapper"
    assert wrapped.__doc__ is None
    assert PyZirv.CyZirv.__dict__["open"].__name__ == "open"   # not decorated
    assert PyZirv.verify_handlepv.__module__ == "PyZirv"


INVALID = ("Invalid handle of type <class 'int'>. If handle is not known, \n"
           "suggest using PV name of type <class 'str'> as input argument instead. ")
WRONG_TYPE = "First input argument, should be of type <class 'int'> if handle, else <class 'str'> if PV"


@pytest.mark.parametrize("arg, error, text", [
    (-1, ValueError, wrapper_text("isConnected", "A handle can never hold a negative value! ")),
    (2**32, OverflowError, "value too large to convert to unsigned int"),
    (0, ValueError, wrapper_text("isConnected", INVALID)),
    (987654321, ValueError, wrapper_text("isConnected", INVALID)),
    (1.0, TypeError, wrapper_text("isConnected", WRONG_TYPE)),
    (b"x", TypeError, wrapper_text("isConnected", WRONG_TYPE)),
    ([], TypeError, wrapper_text("isConnected", WRONG_TYPE)),
    (["a", "b"], TypeError, wrapper_text("isConnected", WRONG_TYPE)),
    (MyStr("x"), TypeError, "Argument 'pv' has incorrect type (expected str, got MyStr)"),
])
def test_wrapper_refuses(zirv, arg, error, text):
    with pytest.raises(error) as info:
        zirv.isConnected(arg)
    assert str(info.value) == text


@pytest.mark.parametrize("call", [lambda z: z.isConnected(), lambda z: z.isConnected(handlePV=1)])
def test_wrapper_needs_a_positional_channel(zirv, call):
    with pytest.raises(IndexError):
        call(zirv)


def test_wrapper_resolves_handle_name_and_one_element_list(zirv, ioc):
    name = ioc.pv("DBL")
    h = zirv.open(name)
    assert zirv.isConnected(h) and zirv.isConnected(name) and zirv.isConnected([name]) and zirv.isConnected([h])


def test_wrapper_passes_handle_and_other_arguments(ioc):
    seen = []

    def method(self, handle, *args, **kwargs):
        seen.append((handle, args, kwargs))
        return "result"

    class Mine(PyZirv.CyZirv):
        probe = PyZirv.verify_handlepv(method)

    z = Mine()
    name = ioc.pv("LONG")
    assert z.probe([name], 2, key=3) == "result"
    assert seen == [(z.getHandleFromPV(name), (2,), {"key": 3})]


def test_wrapper_treats_bool_as_handle(zirv, ioc):
    def answer(handle):        # handle 1 may have been closed by an earlier test: compare either way
        try:
            return zirv.isConnected(handle)
        except ValueError as e:
            return str(e)
    zirv.open(ioc.pv("DBL"))
    assert answer(True) == answer(1)
