"""Integer arguments given as floats, other numbers and numbers standing for integers.

Most integer arguments take a float by its integer part, as int() would (a status 1.9 asks for
status 1). Counts, policy kinds and the handles of a handle list, widget or list write are
whole numbers by nature: a float there is refused with the interpreter's TypeError before
anything is sent or set, rather than quietly taken as another count or another channel. An
int, a bool and a NumPy integer stand for an integer everywhere.
"""
import re

import numpy
import pytest

import PyZirv

NOT_WHOLE = "'float' object cannot be interpreted as an integer"
NO_HANDLE = 4e9     # as an integer a valid handle no channel has: the old rule took it as one


def refused(text=NOT_WHOLE):
    return (TypeError, text)


# (method, argument, call of the method on (zirv, handle), what it gives: an (exception, text)
# pair, or a call on (zirv, handle) whose result the first call must equal)
CASES = [
    ("setNelem", "nelem", lambda z, h: z.setNelem(h, 1.5), refused()),
    ("setNelem", "nelem", lambda z, h: z.setNelem(h, 2.9), refused()),
    ("setNelem", "nelem", lambda z, h: z.setNelem(h, numpy.float64(1)), refused("'numpy.float64' object")),
    ("setNelem", "nelem", lambda z, h: z.setNelem(h, numpy.uint32(1)), lambda z, h: z.setNelem(h, 1)),
    ("setNelem", "nelem", lambda z, h: z.setNelem(h, True), lambda z, h: z.setNelem(h, 1)),
    ("setNelemCtrl", "nelem", lambda z, h: z.setNelemCtrl(h, 1.0), refused()),
    ("setNelemToRetrieveFromCache", "netrfc", lambda z, h: z.setNelemToRetrieveFromCache(h, 1.5), refused()),
    ("setChannelRequestPolicyGet", "when", lambda z, h: z.setChannelRequestPolicyGet(h, 0.0, 0, 0), refused()),
    ("setChannelRequestPolicyGet", "wait", lambda z, h: z.setChannelRequestPolicyGet(h, 0, 0.0, 0), refused()),
    ("setChannelRequestPolicyGet", "method", lambda z, h: z.setChannelRequestPolicyGet(h, 0, 0, 0.0), refused()),
    ("setGetCacheWaitPolicy", "wpk", lambda z, h: z.setGetCacheWaitPolicy(h, 0.0), refused()),
    ("setGetCacheWaitPolicyAllHandles", "wpk", lambda z, h: z.setGetCacheWaitPolicyAllHandles(0.0), refused()),
    ("setGetActionWhenMonitorPolicy", "wmpk", lambda z, h: z.setGetActionWhenMonitorPolicy(h, 1.0), refused()),
    ("setGetActionWhenMonitorPolicyAllHandles", "wmpk",
     lambda z, h: z.setGetActionWhenMonitorPolicyAllHandles(1.0), refused()),
    ("setDbrBase", "dbrBase", lambda z, h: z.setDbrBase(h, 2.0), refused()),
    ("closeHandles", "handleList[1]", lambda z, h: z.closeHandles([h, NO_HANDLE]), refused()),
    ("reconnect", "handleList[1]", lambda z, h: z.reconnect([h, NO_HANDLE]), refused()),
    ("setScalarList", "handleList[1]", lambda z, h: z.setScalarList([h, NO_HANDLE], [z.get(h), 0]), refused()),
    ("addWidget", "handle", lambda z, h: z.addWidget(NO_HANDLE, z), refused()),
    ("removeWidget", "handle", lambda z, h: z.removeWidget(NO_HANDLE, z), refused()),
    ("getWidgets", "handle", lambda z, h: z.getWidgets(NO_HANDLE), refused()),
    ("printHandlesV", "handleList[1]", lambda z, h: z.printHandlesV([h, NO_HANDLE]),
     refused("an integer is required (got type float)")),
    # taken by their integer part
    ("getStatusMsg", "code", lambda z, h: z.getStatusMsg(1.9), lambda z, h: z.getStatusMsg(1)),
    ("getStatusCodeAsString", "code", lambda z, h: z.getStatusCodeAsString(192.5),
     lambda z, h: z.getStatusCodeAsString(192)),
    ("isValid", "handle", lambda z, h: z.isValid(h + 0.9), lambda z, h: True),
    ("getPVFromHandle", "handle", lambda z, h: z.getPVFromHandle(h + 0.5), lambda z, h: z.getPVFromHandle(h)),
    ("setCompoundList", "handleList[1]", lambda z, h: z.setCompoundList([h, h + 0.5], [z.get(h), z.get(h)]),
     lambda z, h: (1, [1, 1])),
    ("monitorStart", "notify_milliseconds",
     lambda z, h: z.monitorStop(h, z.monitorStart(h, notify_milliseconds=1.5)), lambda z, h: 1),
    ("ZirvException", "_handle", lambda z, h: PyZirv.ZirvException(_handle=2.9).handle, lambda z, h: 2),
    ("pvdata", "status", lambda z, h: setattr_get(PyZirv.pvdata(), "status", 2.9), lambda z, h: 2),
]


def setattr_get(obj, name, value):
    setattr(obj, name, value)
    return getattr(obj, name)


@pytest.mark.parametrize("method, argument, call, expected", CASES,
                         ids=[f"{m}-{a}-{i}" for i, (m, a, _, _) in enumerate(CASES)])
def test_integer_argument(zirv, ioc, method, argument, call, expected):
    h = zirv.open(ioc.pv("DBL"))
    if isinstance(expected, tuple):
        with pytest.raises(expected[0], match=re.escape(expected[1])):
            call(zirv, h)
        assert zirv.isConnected(h)      # nothing was closed, reconnected or written on the way
    else:
        assert call(zirv, h) == expected(zirv, h)


def test_a_refused_count_leaves_the_count_as_it_was(zirv, ioc):
    h = zirv.open(ioc.pv("WF:DOUBLE"))
    zirv.setNelem(h, 3)
    try:
        with pytest.raises(TypeError):
            zirv.setNelem(h, 5.5)
        assert len(zirv.getArray(h)) == 3
    finally:
        zirv.setNelemToNative(h)
