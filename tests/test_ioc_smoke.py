"""Checks that the test IOC serves what the other tests rely on, through raw libca (ctypes)."""
import ctypes
import os
import signal
import time

import epicscorelibs.path
import pytest

ECA_NORMAL = 1
ECA_NOWTACCESS = 376
CS_CONN = 2
DBR_STRING, DBR_SHORT, DBR_FLOAT, DBR_ENUM, DBR_CHAR, DBR_LONG, DBR_DOUBLE = range(7)
TIMEOUT = 5.0

libca = ctypes.CDLL(epicscorelibs.path.get_lib("ca"))
libca.ca_pend_io.argtypes = [ctypes.c_double]
libca.ca_create_channel.argtypes = [ctypes.c_char_p, ctypes.c_void_p, ctypes.c_void_p,
                                    ctypes.c_uint, ctypes.POINTER(ctypes.c_void_p)]
for f in ("ca_field_type", "ca_element_count", "ca_write_access", "ca_state", "ca_clear_channel"):
    getattr(libca, f).argtypes = [ctypes.c_void_p]
libca.ca_element_count.restype = ctypes.c_ulong
for f in ("ca_array_get", "ca_array_put"):
    getattr(libca, f).argtypes = [ctypes.c_long, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_void_p]


libca.ca_current_context.restype = ctypes.c_void_p
libca.ca_attach_context.argtypes = [ctypes.c_void_p]


@pytest.fixture
def ca(ioc):
    """A preemptive CA context of its own on this thread; yields connect(name) -> chid.

    A context PyZirv attached to this thread is detached for the test and attached again after,
    so that destroying ours never touches the one PyZirv owns.
    """
    borrowed = libca.ca_current_context()
    if borrowed:
        libca.ca_detach_context()
    assert libca.ca_context_create(1) == ECA_NORMAL
    chans = []

    def connect(name):
        chid = ctypes.c_void_p()
        assert libca.ca_create_channel(ioc.pv(name).encode(), None, None, 0,
                                       ctypes.byref(chid)) == ECA_NORMAL
        chans.append(chid)
        assert libca.ca_pend_io(TIMEOUT) == ECA_NORMAL, f"{ioc.pv(name)} did not connect"
        return chid

    yield connect
    for chid in chans:
        libca.ca_clear_channel(chid)
    libca.ca_context_destroy()
    if borrowed:
        libca.ca_attach_context(borrowed)


def get_double(chid):
    value = ctypes.c_double()
    assert libca.ca_array_get(DBR_DOUBLE, 1, chid, ctypes.byref(value)) == ECA_NORMAL
    assert libca.ca_pend_io(TIMEOUT) == ECA_NORMAL
    return value.value


def get_double_or_none(chid):
    """For channels that may be losing or regaining their server: None unless read."""
    value = ctypes.c_double(float("nan"))
    if libca.ca_array_get(DBR_DOUBLE, 1, chid, ctypes.byref(value)) != ECA_NORMAL:
        return None
    return value.value if libca.ca_pend_io(TIMEOUT) == ECA_NORMAL else None


def put_double(chid, value):
    status = libca.ca_array_put(DBR_DOUBLE, 1, chid, ctypes.byref(ctypes.c_double(value)))
    libca.ca_pend_io(TIMEOUT)
    return status


def wait_for(predicate, seconds=10.0):
    deadline = time.monotonic() + seconds
    while not predicate():
        assert time.monotonic() < deadline, "condition not reached"
        time.sleep(0.02)


@pytest.mark.parametrize("name, native, count", [
    ("DBL", DBR_DOUBLE, 1), ("LONG", DBR_LONG, 1), ("STR", DBR_STRING, 1),
    ("MBBO", DBR_ENUM, 1), ("BO", DBR_ENUM, 1),
    ("WF:CHAR", DBR_CHAR, 10), ("WF:SHORT", DBR_SHORT, 10), ("WF:LONG", DBR_LONG, 10),
    ("WF:FLOAT", DBR_FLOAT, 10), ("WF:DOUBLE", DBR_DOUBLE, 10),
    ("WF:BIG", DBR_DOUBLE, 1_000_000), ("TEXT", DBR_CHAR, 1024),
    ("RO", DBR_DOUBLE, 1), ("SP", DBR_DOUBLE, 1), ("RB", DBR_DOUBLE, 1),
    ("SLOW:SP", DBR_DOUBLE, 1), ("SLOW:RB", DBR_DOUBLE, 1), ("COUNTER", DBR_DOUBLE, 1),
])
def test_record_types(ca, name, native, count):
    chid = ca(name)
    assert (libca.ca_field_type(chid), libca.ca_element_count(chid)) == (native, count)


def test_double_write_and_read_back(ca):
    chid = ca("DBL")
    before = get_double(chid)
    assert put_double(chid, before + 2.25) == ECA_NORMAL
    assert get_double(chid) == before + 2.25


def test_big_waveform_reads_whole(ca):
    chid = ca("WF:BIG")
    values = (ctypes.c_double * 1_000_000)()
    assert libca.ca_array_get(DBR_DOUBLE, len(values), chid, values) == ECA_NORMAL
    assert libca.ca_pend_io(TIMEOUT) == ECA_NORMAL
    assert (values[0], values[-1]) == (0.0, 999_999.0)


def test_read_only_refuses_put(ca):
    chid = ca("RO")
    assert libca.ca_write_access(chid) == 0
    assert put_double(chid, 1.0) == ECA_NOWTACCESS
    assert get_double(chid) == 42.5


# SP/RB: RB is processed within the put, so it matches at once; SLOW:RB gets there in steps.
@pytest.mark.parametrize("sp, rb, lags", [("SP", "RB", False), ("SLOW:SP", "SLOW:RB", True)])
def test_readback_follows_setpoint(ca, sp, rb, lags):
    sp, rb = ca(sp), ca(rb)
    target = get_double(rb) + 20.0
    assert put_double(sp, target) == ECA_NORMAL
    assert (get_double(rb) != target) == lags
    wait_for(lambda: get_double(rb) == target)


def test_counter_counts(ca):
    chid = ca("COUNTER")
    first = get_double(chid)
    wait_for(lambda: get_double(chid) > first)


def test_restart_serves_same_names_and_ports(ca, ioc):
    chid = ca("DBL")
    put_double(chid, 7.0)
    ioc.restart()
    # 1.5 is the initial value: reading it means the channel reached the new IOC.
    wait_for(lambda: libca.ca_state(chid) == CS_CONN and get_double_or_none(chid) == 1.5, 30.0)


def test_ioc_is_out_of_reach_of_signals_to_the_test_run(ioc):
    """The IOC has a process group of its own: a continue sent to the test run's group (job
    control, or the kernel's to a group left without a parent) never runs it while it is held."""
    assert os.getpgid(ioc._proc.pid) == ioc._proc.pid != os.getpgrp()


def test_a_hold_that_something_else_ended_says_so(ioc):
    with pytest.raises(RuntimeError, match="ran during its hold"):
        with ioc.paused():
            os.kill(ioc._proc.pid, signal.SIGCONT)     # as anything else could
