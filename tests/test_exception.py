"""ZirvException: fields and their conversions, show/reveal output, pickling and copying."""
import copy
import pickle
import sys

import pytest

from PyZirv import ZirvException

HEADER = "------ZirvException-----------------------------------------------------"
FOOTER = "-" * 72
FIELDS = ["type", "source", "handle", "name", "error_code", "error_text", "error_info"]
DEFAULTS = ["ZirvPVError", None, 0, None, -1, None, None]


def fields(e):
    return [getattr(e, f) for f in FIELDS]


def test_defaults_and_header_widths():
    e = ZirvException()
    assert fields(e) == DEFAULTS and e.args == ()
    assert len(HEADER) == 72 and isinstance(e, Exception)
    assert type(e).__module__ == "PyZirv" and type(e).__name__ == "ZirvException"


def test_keyword_built_has_empty_args_and_string_form():
    e = ZirvException(_type="ZirvError", _source="getPV", _handle=3, _pv_name="A:B",
                      _error_code=1021, _error_text="T", _error_info="I")
    assert fields(e) == ["ZirvError", "getPV", 3, "A:B", 1021, "T", "I"]
    assert e.args == () and str(e) == ""


def test_positional_arguments_fill_fields_and_args():
    e = ZirvException("ZirvError", "open", 7, "A:B", 5, "t", "i")
    assert fields(e) == ["ZirvError", "open", 7, "A:B", 5, "t", "i"]
    assert e.args == ("ZirvError", "open", 7, "A:B", 5, "t", "i")


def test_raise_and_catch():
    with pytest.raises(ZirvException) as info:
        raise ZirvException(_type="ZirvError", _error_code=80)
    assert info.value.error_code == 80


class StrSub(str):
    pass


class IntLike:
    def __int__(self):
        return 12


@pytest.mark.parametrize("kwargs, exc, text", [
    ({"_handle": -1}, OverflowError, "can't convert negative value to unsigned int"),
    ({"_handle": 2 ** 32}, OverflowError, "value too large to convert to unsigned int"),
    ({"_handle": 2 ** 80}, OverflowError, "value too large to convert to unsigned int"),
    ({"_error_code": 2 ** 31}, OverflowError, "value too large to convert to int"),
    ({"_error_code": -2 ** 31 - 1}, OverflowError, "value too large to convert to int"),
    ({"_handle": "3"}, TypeError, "an integer is required"),
    ({"_error_code": None}, TypeError, "an integer is required"),
    ({"_source": 5}, TypeError, "Expected unicode, got int"),
    ({"_type": b"x"}, TypeError, "Expected unicode, got bytes"),
    ({"_pv_name": StrSub("x")}, TypeError, "Expected unicode, got StrSub"),
    ({"_error_info": 1.0}, TypeError, "Expected unicode, got float"),
])
def test_bad_arguments(kwargs, exc, text):
    with pytest.raises(exc) as info:
        ZirvException(**kwargs)
    assert str(info.value) == text


@pytest.mark.parametrize("kwargs, field, value", [
    ({"_handle": 2.9}, "handle", 2),
    ({"_handle": True}, "handle", 1),
    ({"_handle": IntLike()}, "handle", 12),
    ({"_handle": 2 ** 32 - 1}, "handle", 2 ** 32 - 1),
    ({"_error_code": -2 ** 31}, "error_code", -2 ** 31),
    ({"_type": None}, "type", None),
])
def test_argument_conversions(kwargs, field, value):
    got = getattr(ZirvException(**kwargs), field)
    assert got == value and type(got) is type(value)


@pytest.mark.parametrize("args, kwargs", [
    ((1, 2, 3, 4, 5, 6, 7, 8), {}),
    ((), {"_unknown": 1}),
    (("a",), {"_type": "b"}),
])
def test_signature_errors(args, kwargs):
    with pytest.raises(TypeError):
        ZirvException(*args, **kwargs)


def test_failing_field_keeps_earlier_ones():
    e = ZirvException()
    with pytest.raises(OverflowError):
        e.__init__(_type="A", _source="s", _handle=-1)
    assert fields(e)[:3] == ["A", "s", 0]


@pytest.mark.parametrize("field", FIELDS)
def test_fields_read_only(field):
    e = ZirvException()
    with pytest.raises(AttributeError):
        setattr(e, field, None)
    with pytest.raises(AttributeError):
        delattr(e, field)


def test_new_attributes_allowed_and_subclassing():
    class Mine(ZirvException):
        pass

    e = Mine(_source="x")
    e.extra = 1
    assert e.extra == 1 and e.source == "x" and isinstance(e, ZirvException)


SHOW_CASES = [
    (dict(_type="ZirvError", _source="getPV", _handle=3, _pv_name="A:B", _error_code=1021),
     ["ZirvError", "Exception raised from CyZirv method: getPV",
      "name = A:B ( handle = 3 ) reports the following error:",
      "error_code: 1021 error_text: None", "error_info: None"]),
    (dict(_type="ZirvError", _source="open"),
     ["ZirvError", "Exception raised from CyZirv method: open", "error_info: None"]),
    (dict(),
     ["ZirvPVError", "Exception raised from CyZirv method: None",
      "name = None ( handle = 0 ) reports the following error:", "error_info: None"]),
    (dict(_type=None, _handle=2, _error_code=80, _error_text="ECA_TIMEOUT", _error_info="timeout"),
     ["Exception raised from CyZirv method: None",
      "name = None ( handle = 2 ) reports the following error:",
      "error_code: 80 error_text: ECA_TIMEOUT", "error_info: timeout"]),
]


@pytest.mark.parametrize("kwargs, body", SHOW_CASES)
def test_show(capsys, kwargs, body):
    assert ZirvException(**kwargs).show() is None
    assert capsys.readouterr().out.splitlines() == [HEADER, *body, FOOTER]


REVEAL_CASES = [
    (dict(), [".type       = ZirvPVError", ".source     = None", ".error_info = None"]),
    (dict(_type="ZirvError", _source="getPV", _handle=3, _pv_name="A:B", _error_code=1021,
          _error_text="T", _error_info="I"),
     [".type       = ZirvError", ".source     = getPV", ".handle     = 3", ".name       = A:B",
      ".error_code = 1021", ".error_text = T", ".error_info = I"]),
    (dict(_type=None), [".source     = None", ".error_info = None"]),
]


@pytest.mark.parametrize("kwargs, body", REVEAL_CASES)
def test_reveal(capsys, kwargs, body):
    assert ZirvException(**kwargs).reveal() is None
    assert capsys.readouterr().out.splitlines() == [HEADER, *body, FOOTER]


def test_print_failure_propagates(monkeypatch):
    class Broken:
        def write(self, text):
            raise ValueError("stdout broken")

    monkeypatch.setattr(sys, "stdout", Broken())
    with pytest.raises(ValueError, match="stdout broken"):
        ZirvException().show()


ROUND_TRIPS = [lambda e: pickle.loads(pickle.dumps(e)), copy.copy, copy.deepcopy]


@pytest.mark.parametrize("trip", ROUND_TRIPS)
def test_keyword_built_comes_back_with_defaults(trip):
    e = ZirvException(_type="ZirvError", _source="getPV", _handle=3, _error_code=1021)
    back = trip(e)
    assert type(back) is ZirvException and fields(back) == DEFAULTS and back.args == ()


@pytest.mark.parametrize("trip", ROUND_TRIPS)
def test_positional_built_comes_back_with_fields(trip):
    e = ZirvException("ZirvError", "open", 7)
    e.note = "kept"
    back = trip(e)
    assert fields(back)[:3] == ["ZirvError", "open", 7] and back.note == "kept"
