"""One channel shared by several threads and CyZirv objects: what one request asks for (its
element count, its buffers) never changes another's result, and closing a channel while others
read and write it is safe."""
import threading
import time

import PyZirv
from test_read_array import TEN
from threads_helper import rounds, run_threads

ROUNDS = 150          # per thread; every loop is also bounded in time
TIME_LIMIT = 20.0


def _rounds(count=ROUNDS):
    return rounds(count, TIME_LIMIT)


def _run(workers):
    run_threads(workers, TIME_LIMIT + 10)


def test_scalar_reads_never_cut_other_readers_of_the_channel(ioc):
    pv = ioc.pv("WF:DOUBLE")
    one, two = PyZirv.CyZirv(), PyZirv.CyZirv()
    h1, h2 = one.open(pv), two.open(pv)
    assert h1 == h2   # one channel in the library's table
    whole = [float(v) for v in TEN]
    seen = {"scalar": 0, "array": 0, "list": 0, "pv": 0}

    def scalars():
        for _ in _rounds():
            assert one.get(h1) == 1.0
            assert one.getScalarList([h1], "float") == ([1.0], 1, [1])
            assert one.getScalarList([h1]) == ([1.0], 1, [1])      # by held type
            seen["scalar"] += 1

    def arrays():
        for _ in _rounds():
            assert list(two.getArray(h2)) == whole
            seen["array"] += 1

    def lists():
        for _ in _rounds():
            assert two.getList(h2) == whole
            seen["list"] += 1

    def pvs():
        for _ in _rounds():
            p = one.getPV(h1)
            assert (p.status, p.nelem, p.value) == (1, len(TEN), whole)
            seen["pv"] += 1

    _run([scalars, arrays, lists, pvs])
    assert all(seen.values()), seen
    assert list(one.getArray(h1)) == whole   # the shared count is as it was


def test_writers_of_one_channel_never_mix_their_values(ioc):
    pv = ioc.pv("WF:LONG")
    writers = [PyZirv.CyZirv(), PyZirv.CyZirv()]
    reader = PyZirv.CyZirv()
    h = reader.open(pv)
    a, b = list(range(101, 111)), list(range(201, 211))
    try:
        def write(cz, values):
            def work():
                for _ in _rounds():
                    assert cz.set(h, values) == 1
                    cz.set(h, 7)            # a scalar write between: one element, this request's
                    cz.set(h, values)
            return work

        def read():
            for _ in _rounds():
                got = reader.getList(h)
                # the server keeps ten elements: a one-element write leaves 7 and zeros
                assert got in (a, b, [7] + [0] * 9), got

        _run([write(writers[0], a), write(writers[1], b), read])
        for cz in writers:
            cz.set(h, a)
        reader.ca_pend_event(0.05)
        assert reader.getList(h) == a
    finally:
        reader.set(h, TEN)


def test_closing_while_others_read_and_write_is_safe(ioc):
    pv = ioc.pv("WF:SHORT")
    closer, readers = PyZirv.CyZirv(), [PyZirv.CyZirv() for _ in range(3)]
    anchor = closer.open(ioc.pv("DBL"))    # keeps the server's circuit while the channel churns
    current = {"h": closer.open(pv)}
    stop = threading.Event()
    ok = {"reads": 0}

    def churn():
        try:
            for _ in _rounds(40):
                closer.close(current["h"])
                current["h"] = closer.open(pv)
                time.sleep(0.01)   # the readers get a connected channel between closes
        finally:
            stop.set()

    def use(cz, write):
        def work():
            while not stop.is_set():
                h = current["h"]
                try:
                    if write:
                        cz.set(h, TEN)
                    else:
                        got = cz.getList(h)
                        if got and got[0] is not None:
                            assert got == TEN, got   # a read that succeeds is whole
                            ok["reads"] += 1
                        cz.get(h)
                        cz.getScalarList([h, anchor])   # a batch whose channel may close under it
                except (PyZirv.ZirvException, ValueError):
                    pass   # the handle was closed under it: refused, not crashed
        return work

    _run([churn, use(readers[0], False), use(readers[1], False), use(readers[2], True)])
    h = closer.open(pv)
    for _ in range(50):   # a search may take longer than the open's wait (say, with dead names about)
        if closer.isConnected(h):
            break
        time.sleep(0.1)
    assert closer.getList(h) == TEN
    assert closer.isConnected(anchor)
    assert ok["reads"] > 0


def test_large_array_readers_each_see_one_whole_write(ioc):
    # Readers of a large array keep their reply as a share of the channel's cache; a reply that
    # comes for the channel meanwhile (another reader's, a write's echo) must not change it.
    import numpy as np
    pv, n = ioc.pv("WF:BIG"), 1_000_000
    writer, readers = PyZirv.CyZirv(), [PyZirv.CyZirv() for _ in range(2)]
    h = writer.open(pv)
    start = np.arange(n, dtype=np.float64)   # as the IOC starts it
    fills = [np.full(n, 1.0), np.full(n, 2.0)]
    seen = []

    def whole(a):
        return a.shape == (n,) and (np.all(a == a[0]) or np.array_equal(a, start))

    def write():
        for i in _rounds(8):
            assert writer.set(h, fills[i % 2]) == 1

    def read(cz):
        def work():
            for _ in _rounds(12):
                got = cz.getArray(pv)
                cache = cz.getArrayCache(pv)
                assert whole(got) and whole(cache), "a mix of two writes"
                seen.append(float(got[-1]))
        return work

    try:
        _run([write] + [read(cz) for cz in readers])
        assert seen and set(seen) <= {1.0, 2.0, n - 1.0}
    finally:
        assert writer.set(h, start) == 1
    assert np.array_equal(readers[0].getArray(pv), start)


def test_many_channel_reads_from_threads_and_objects_each_get_their_own(ioc):
    """Threads reading the same list of scalars through one object and through another, by
    getScalarList, getCompoundList and getPVList at once: each read gives the list's values
    whole, in its order, whatever the others do. The list names each channel eight times, long
    enough for a batch to be woken ahead of its last replies."""
    names = ioc.pvs(["DBL", "LONG", "STR", "MBBO", "RO"])
    values = [1.5, 42, "hello", "one", 42.5]
    one, two = PyZirv.CyZirv(), PyZirv.CyZirv()
    for cz in (one, two):
        cz.open(names)
    seen = []

    def reader(cz, order):
        hs = [cz.checkForHandle(names[i]) for i in order] * 8
        want = [values[i] for i in order] * 8

        def work():
            for _ in _rounds():
                assert cz.getScalarList(hs) == (want, 1, [1] * len(hs))
                assert cz.getCompoundList(hs) == (want, 1, [1] * len(hs))
                records, status = cz.getPVList(hs)
                assert status == 1 and [r.value for r in records] == [[v] for v in want]
                seen.append(order)
        return work

    forward, backward = list(range(len(names))), list(reversed(range(len(names))))
    _run([reader(one, forward), reader(one, backward), reader(two, forward), reader(two, backward)])
    assert len(seen) >= 4
