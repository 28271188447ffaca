"""Cache reads of an array channel after a reply of fewer elements than the array: the cache
window follows the request whose reply the cache holds.  After a scalar read (one element asked)
a cache read gives that one element, not the element and zeros no server sent; a later whole
reply, by a read or a monitor event, brings the window back; a window the client chose stays
its choice.  Against the test IOC, with pyepics in a child process (tests/oracle.py) giving the
served values.  (A server that sends fewer elements than asked is tests/test_server_forms.py.)
"""
import queue
import sys
import threading
import time

import pytest

import PyZirv
from oracle import caget
from test_read import ca_put
from threads_helper import threads_running

DBR_DOUBLE = 6
GET_FROM_CACHE = 0
TIMEOUT = 10.0
RECORD = "WF:DOUBLE"

# Reads that ask for one element of the array.
SCALAR_READS = {
    "get": lambda z, h: z.get(h),
    "get str": lambda z, h: z.get(h, "str"),
    "getScalarList": lambda z, h: z.getScalarList([h]),
    "getScalarArray": lambda z, h: z.getScalarArray([h], dt="float"),
}

# Cache reads into the caller's array, as numbers.
CACHE_READS = {
    "getArrayCache": lambda z, h: [float(v) for v in z.getArrayCache(h)],
    "getArrayCache array": lambda z, h: list(z.getArrayCache(h, art="array")),
    "getFloatArrayCache ctypes": lambda z, h: list(z.getFloatArrayCache(h, art="ctypes")),
    "getIntArrayCache memoryview": lambda z, h: [float(v) for v in z.getIntArrayCache(h, art="memoryview")],
    # (past what the window gave, a text cell reads empty: zero)
    "getStrArrayCache": lambda z, h: [float(v) if v else 0.0 for v in z.getStrArrayCache(h)],
}


# Reads that ask for the whole array.
WHOLE_READS = {
    "getList": lambda z, h: z.getList(h),
    "getArray": lambda z, h: z.getArray(h),
    "getPV": lambda z, h: z.getPV(h),
    "getCompoundList": lambda z, h: z.getCompoundList([h]),
    "getNonBlocking": lambda z, h: (z.getNonBlocking(h), z.waitForGetEvent(h)),
}


def churn(rounds=8):
    """Leaves freed memory filled with a pattern that is no zero, so an array allocated next
    starts out holding it rather than zeros by luck."""
    for _ in range(rounds):
        junk = [bytes([0x55]) * 4096 for _ in range(16)] + [[1.5] * 64 for _ in range(16)]
        del junk


def cache_reads(zirv, h):
    return {how: read(zirv, h) for how, read in CACHE_READS.items()}


@pytest.fixture
def wf(zirv, ioc):
    """(handle, served values) of the waveform, its cache holding a whole reply to start with."""
    h = zirv.checkForHandle(ioc.pv(RECORD))
    served = caget(ioc.pv(RECORD))["value"]
    assert len(served) > 1 and 0.0 not in served
    zirv.getList(h)
    return h, served


@pytest.mark.parametrize("how", SCALAR_READS)
def test_cache_read_after_a_scalar_read_gives_the_element_read(zirv, wf, how):
    h, served = wf
    assert cache_reads(zirv, h) == {k: served for k in CACHE_READS}
    SCALAR_READS[how](zirv, h)
    assert cache_reads(zirv, h) == {k: served[:1] for k in CACHE_READS}
    assert zirv.getPVCache(h).nelem == 1 and zirv.getCache(h) == served[0]


def test_cache_read_after_a_non_blocking_scalar_read_gives_the_element_read(zirv, ioc):
    # The request steps (a non-blocking policy): the reply comes to the record, not to the call.
    # A policy set here stays with the channel, so the channel is one of its own, closed after.
    h = zirv.checkForHandle(ioc.pv(RECORD) + ".VAL")
    try:
        served = caget(ioc.pv(RECORD))["value"]
        zirv.getList(h)
        zirv.setChannelRequestPolicyGet(h, 0, 1, 1)    # flush now, no wait, the library's handler
        assert cache_reads(zirv, h) == {k: served for k in CACHE_READS}
        zirv.get(h)
        assert zirv.waitForGetEvent(h) == 1
        assert cache_reads(zirv, h) == {k: served[:1] for k in CACHE_READS}
        assert zirv.getNonBlocking(h) == 1 and zirv.waitForGetEvent(h) == 1
        assert cache_reads(zirv, h) == {k: served for k in CACHE_READS}
    finally:
        zirv.close(h)


@pytest.mark.parametrize("how", WHOLE_READS)
def test_a_whole_reply_brings_the_window_back(zirv, wf, how):
    h, served = wf
    zirv.get(h)
    assert cache_reads(zirv, h) == {k: served[:1] for k in CACHE_READS}
    WHOLE_READS[how](zirv, h)
    assert cache_reads(zirv, h) == {k: served for k in CACHE_READS}


def test_a_monitor_event_brings_the_window_back(zirv, ioc, wf):
    h, served = wf
    name = ioc.pv(RECORD)
    events = queue.Queue()
    written = [v + 100.0 for v in served]
    zirv.monitorStart(h, lambda handle, pv, data: events.put(list(data.value)))
    try:
        assert events.get(timeout=TIMEOUT) == served       # the subscription's first event
        zirv.get(h)
        assert cache_reads(zirv, h) == {k: served[:1] for k in CACHE_READS}
        ca_put(name, DBR_DOUBLE, written)
        deadline = time.monotonic() + TIMEOUT
        while events.get(timeout=max(0.01, deadline - time.monotonic())) != written:
            pass
        assert cache_reads(zirv, h) == {k: written for k in CACHE_READS}
    finally:
        zirv.monitorStop(h)
        ca_put(name, DBR_DOUBLE, served)


def test_a_window_the_client_chose_stays_its_choice(zirv, wf):
    h, served = wf
    try:
        assert zirv.setNelemToRetrieveFromCache(h, 4) == 4
        assert cache_reads(zirv, h) == {k: served[:4] for k in CACHE_READS}
        zirv.get(h)
        assert cache_reads(zirv, h) == {k: served[:1] for k in CACHE_READS}
        # What is given back and put back is the choice, not the window cut to the reply.
        previous = zirv.setNelemToRetrieveFromCacheToOne(h)
        assert previous == 4
        assert zirv.setNelemToRetrieveFromCache(h, previous) == 4
        assert zirv.getCache(h, "str") is not None     # sets the count to one and back
        zirv.getList(h)
        assert cache_reads(zirv, h) == {k: served[:4] for k in CACHE_READS}
    finally:
        zirv.setNelemToRetrieveFromCache(h, len(served))
    zirv.getList(h)
    assert cache_reads(zirv, h) == {k: served for k in CACHE_READS}


def test_a_read_answered_from_the_cache_keeps_its_count_with_zeros(zirv, ioc):
    # A policy of answering reads from a monitored cache: after a scalar read the cache holds
    # one element, and a whole read answered from it gives that element and zeros for the rest
    # of its count (as for any reply shorter than asked), never what its array held before. The
    # policy stays with the channel, so the channel is one of its own, closed after.
    h = zirv.checkForHandle(ioc.pv(RECORD) + ".VAL")
    try:
        served = caget(ioc.pv(RECORD))["value"]
        zirv.monitorStart(h)
        deadline = time.monotonic() + TIMEOUT
        while zirv.getPVCache(h).status != 1:
            assert time.monotonic() < deadline, "no monitor event"
            time.sleep(0.01)
        assert zirv.setGetActionWhenMonitorPolicy(h, GET_FROM_CACHE) == 1
        padded = served[:1] + [0.0] * (len(served) - 1)
        for _ in range(20):
            assert zirv.getScalarList([h])[0] == served[:1]
            churn()
            assert [float(v) for v in zirv.getArray(h)] == padded
            assert list(zirv.getArray(h, art="array")) == padded
            assert zirv.getList(h) == padded
    finally:
        zirv.close(h)


def test_cache_reads_beside_reads_of_another_thread_give_exactly_what_the_cache_held(zirv, wf):
    # Another thread's scalar and whole replies change the window between the module sizing its
    # array and the library's read. The read reports the window it used, so each result is the
    # cache's content whole: the one element of a scalar reply or the whole array, never an
    # element and zeros no server sent. (The interpreter switches threads often here, so that
    # the other thread's replies land in that gap many times in a bounded run.)
    h, served = wf
    other = PyZirv.CyZirv()
    done = threading.Event()
    reads = {"numpy": lambda: zirv.getArrayCache(h).tolist(),
             "array": lambda: list(zirv.getArrayCache(h, art="array")),
             "str": lambda: [float(v) if v else 0.0 for v in zirv.getStrArrayCache(h)]}

    def replies():
        try:
            for i in range(4000):
                if done.is_set():
                    return
                other.get(h) if i % 2 else other.getList(h)
        finally:
            done.set()

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    seen, wrong = set(), []
    try:
        with threads_running([replies], TIMEOUT):
            try:
                deadline = time.monotonic() + 2 * TIMEOUT
                while not done.is_set() and time.monotonic() < deadline and not wrong:
                    for how, read in reads.items():
                        got = read()
                        seen.add(len(got))
                        if got not in (served[:1], served):
                            wrong.append((how, got))
            finally:
                done.set()
    finally:
        sys.setswitchinterval(interval)
    assert wrong == []
    assert seen == {1, len(served)}      # both windows were read
