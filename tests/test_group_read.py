"""Group reads: values and pvgroup records, live and from the cache, against the test IOC."""
import time
import uuid

import pytest

import PyZirv
from ioc.caproto_serve import LONG_NAMED
from oracle import caget

FIRST_ARG = ("First input argument, should be of type <class 'int'> if group handle, "
             "else <class 'str'> if group name")
NAMES = ["DBL", "LONG", "STR", "MBBO", "WF:CHAR", "WF:DOUBLE"]


@pytest.fixture(scope="module")
def group(cz, ioc):
    """(name, handle) of one open group of six members of every kind."""
    g = "read_" + uuid.uuid4().hex[:8]
    cz.groupDefine(g, [ioc.pv(n) for n in NAMES])
    return g, cz.groupOpen(g)


@pytest.mark.parametrize("dt, expect", [
    ("native", [1.5, 42, "hello", "one", list(range(1, 11)), [float(i) for i in range(1, 11)]]),
    ("str", [None, "42", "hello", "one", [str(i) for i in range(1, 11)], None]),
    ("int", [1, 42, None, 1, list(range(1, 11)), list(range(1, 11))]),
    ("float", [1.5, 42.0, None, 1.0, [float(i) for i in range(1, 11)], [float(i) for i in range(1, 11)]]),
    ("ushort", [1, 42, 0, "one", list(range(1, 11)), list(range(1, 11))]),   # the state name of an enum only
])
def test_get_group_values_by_type(cz, group, dt, expect):
    values, status, statuses = cz.getGroup(group[1], dt)
    assert status == 1 and statuses == [1] * len(NAMES)
    for got, want in zip(values, expect):
        if want is not None:
            assert got == want
    assert isinstance(values[5], list) and len(values[5]) == 10
    if dt == "str":
        assert float(values[0]) == 1.5 and [float(v) for v in values[5]] == list(range(1, 11))


@pytest.mark.parametrize("method, dt", [("getGroupStr", "str"), ("getGroupInt", "int"), ("getGroupFloat", "float")])
def test_typed_forms_equal_get_group(cz, group, method, dt):
    assert getattr(cz, method)(group[0]) == cz.getGroup(group[0], dt)


GROUP_READS = {
    "getGroup": lambda z, g: z.getGroup(g)[0],
    "getGroupCache": lambda z, g: (z.getGroup(g), z.getGroupCache(g)[0])[1],
    "getGroup ushort": lambda z, g: z.getGroup(g, "ushort")[0],
}


@pytest.mark.parametrize("how", GROUP_READS)
def test_enum_member_of_a_long_name_reads_its_state_name(zirv, caproto, how):
    """An enum member whose channel name is longer than a holder keeps (59 characters) reads as
    its state name, as one of a short name does."""
    names = [caproto.pv(LONG_NAMED), caproto.pv("KINDED")]
    assert len(names[0]) > 59
    served = [caget(n, ftype=0)["value"] for n in names]       # the state names
    g = "long_" + uuid.uuid4().hex[:8]
    zirv.groupDefine(g, names)
    assert GROUP_READS[how](zirv, zirv.groupOpen(g)) == served


def test_get_group_by_name_opens_on_first_use(zirv, ioc):
    g = "lazy_" + uuid.uuid4().hex[:8]
    zirv.groupDefine(g, [ioc.pv("LONG")])
    assert zirv.getGroup(g) == ([42], 1, [1])
    assert zirv.checkForGroupHandle(g, False) > 0


def test_get_group_cache_follows_the_last_read(cz, group):
    live = cz.getGroup(group[1])
    assert cz.getGroupCache(group[1]) == live
    assert cz.getGroupCache(group[0], "int")[0][1] == 42


def test_unserved_member_gives_status_list_and_none(zirv, ioc, capsys):
    gh = zirv.grouping("u_" + uuid.uuid4().hex[:6], [ioc.pv("LONG"), ioc.pv("NOBODY")])
    values, status, statuses = zirv.getGroup(gh, "native")
    assert values == [42, None] and status == statuses[1] and statuses[0] == 1 and status != 1
    assert zirv.getGroupCache(gh)[2][1] != 1
    pg = zirv.getPVGroup(gh)
    assert pg.pvdata[1].status != 1 and pg.pvdata[0].value == [42]
    capsys.readouterr()


def test_empty_group(zirv):
    g = "e_" + uuid.uuid4().hex[:6]
    gh = zirv.grouping(g, [])
    assert zirv.getGroup(gh) == ([], 1, [])
    pg = zirv.getPVGroup(gh)
    assert pg.npv == 0 and pg.pvdata == [] and zirv.PVGroupValuesToList(pg) == []


def test_unknown_group_handle_reads_nothing(zirv):
    values, status, statuses = zirv.getGroup(987654)
    assert (values, statuses) == ([], []) and status == PyZirv.CyZi().EZIRV_INVALID_GROUP_HANDLE


@pytest.mark.parametrize("dt", [None, "nonsense"])
def test_unknown_type_word_prints_hints_per_member(zirv, ioc, capsys, dt):
    gh = zirv.grouping("h_" + uuid.uuid4().hex[:6], [ioc.pv("DBL"), ioc.pv("LONG")])
    capsys.readouterr()
    assert zirv.getGroup(gh, dt)[0] == [1.5, 42]
    assert capsys.readouterr().out.count("Data to be presented in native data type") == 2


def test_group_read_in_threads_at_once(ioc):
    """Three threads, two on one object and one on another, read one group at once, live and from
    the cache: every read is whole and equals a read alone."""
    import threading
    a, b = PyZirv.CyZirv(), PyZirv.CyZirv()
    gh = a.grouping("t_" + uuid.uuid4().hex[:6], [ioc.pv(n) for n in NAMES])
    want = a.getGroup(gh)
    assert want[1] == 1
    got = []

    def loop(z):
        for _ in range(40):
            got.append(z.getGroup(gh))
            got.append(z.getGroupCache(gh))
            got.append(a.PVGroupValuesToList(z.getPVGroup(gh)))

    threads = [threading.Thread(target=loop, args=(z,)) for z in (a, a, b)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads)
    assert len(got) == 3 * 40 * 3
    assert all(r == want or r == want[0] for r in got)


def test_group_redefined_between_reads(zirv, ioc):
    """A closed handle reads nothing; the name redefined and reopened reads its new members."""
    g = "r_" + uuid.uuid4().hex[:6]
    gh = zirv.grouping(g, [ioc.pv("DBL"), ioc.pv("LONG")])
    assert zirv.getGroup(gh) == ([1.5, 42], 1, [1, 1])
    assert zirv.groupClose(gh, keepGroupName=True) == 1
    invalid = PyZirv.CyZi().EZIRV_INVALID_GROUP_HANDLE
    assert zirv.getGroup(gh) == ([], invalid, []) and zirv.getGroupCache(gh) == ([], invalid, [])
    assert zirv.getPVGroup(gh).npv == 0
    assert zirv.groupDefine(g, [ioc.pv("STR"), ioc.pv("MBBO"), ioc.pv("DBL")]) == 1
    assert zirv.getGroup(g, "ushort") == ([0, "one", 1], 1, [1, 1, 1])
    gh2 = zirv.checkForGroupHandle(g, False)
    assert gh2 > gh and zirv.getPVGroup(gh2).npv == 3
    assert zirv.getHandleFromPVWithinGroup(ioc.pv("MBBO"), gh2) == zirv.checkForHandle(ioc.pv("MBBO"))
    assert zirv.getHandleFromPVWithinGroup(ioc.pv("DBL"), gh) == 0


FIELDS = ("value", "status", "statusAsString", "nelem", "alarmStatus", "alarmSeverity", "alarmStatusAsString",
          "alarmSeverityAsString", "ts", "tsDate", "tsDateAsString", "pulseID", "dataType", "dataTypeAsString")


def test_group_read_owes_nothing_to_an_earlier_read_of_another_group(zirv, ioc, capsys):
    """Group and compound reads of channels with one nobody serves, before and after reads of
    another group of as many members, are the same: nothing the other members were read as stays."""
    gb = zirv.grouping("b_" + uuid.uuid4().hex[:6], [ioc.pv("NOBODY"), ioc.pv("LONG"), ioc.pv("WF:DOUBLE")])
    ga = zirv.grouping("a_" + uuid.uuid4().hex[:6], [ioc.pv("MBBO"), ioc.pv("WF:DOUBLE"), ioc.pv("DBL")])

    def reads(gh):
        records = [[getattr(p, f) for f in FIELDS] for p in zirv.getPVGroup(gh).pvdata]
        handles = zirv.getHandlesFromWithinGroup(gh)
        compound = zirv.getCompoundList(handles, "ushort"), zirv.getCompoundList(handles, cacheFlag=True)
        return zirv.getGroup(gh), zirv.getGroup(gh, "ushort"), zirv.getGroupCache(gh), records, compound

    before = reads(gb)
    assert before[0][0][0] is None and before[0][0][1] == 42 and before[3][0][1] != 1
    for _ in range(3):
        reads(ga)
    assert reads(gb) == before
    capsys.readouterr()


# ---- records ----

def test_get_pv_group_record(cz, group):
    pg = cz.getPVGroup(group[1])
    assert isinstance(pg, PyZirv.pvgroup)
    assert (pg.npv, pg.groupHandle, pg.groupStatus) == (len(NAMES), group[1], 1)
    assert pg.name in (group[0], group[0].encode())
    assert [p.value for p in pg.pvdata[:4]] == [[1.5], [42], ["hello"], ["one"]]
    assert all(p.status == 1 and p.ts[0] > 0 for p in pg.pvdata)
    assert cz.PVGroupValuesToList(pg) == cz.getGroup(group[1])[0]


@pytest.mark.parametrize("method, dt", [("getPVGroupStr", "str"), ("getPVGroupInt", "int"),
                                        ("getPVGroupFloat", "float")])
def test_typed_record_forms(cz, group, method, dt):
    got = getattr(cz, method)(group[0])
    want = cz.getPVGroup(group[0], dt)
    assert [p.value for p in got.pvdata] == [p.value for p in want.pvdata]


@pytest.mark.parametrize("dt", [None, "", "native"])
def test_record_native_forms_agree(cz, group, dt, capsys):
    pg = cz.getPVGroup(group[1], dt)
    assert [p.value for p in pg.pvdata[:3]] == [[1.5], [42], ["hello"]]
    assert "Valid input parameters" not in capsys.readouterr().out


def test_get_pv_group_cache_prints_its_trace(cz, group, capfd):
    cz.getGroup(group[1])
    capfd.readouterr()
    pg = cz.getPVGroupCache(group[1])
    out = capfd.readouterr().out
    assert out.count("=" * 14 + "\n") >= 3 and "getPVGroupCache" in out
    assert "1 1" in out and "PVGroup Handle = " in out
    assert pg.groupStatus == 1 and [p.value for p in pg.pvdata[:2]] == [[1.5], [42]]


class FakeGroup(PyZirv.pvgroup):
    pass


class M:
    def __init__(self, value):
        self.value = value


def test_pv_group_values_to_list_shapes(zirv):
    pg = FakeGroup()
    pg.pvdata = [M([1]), M([1, 2]), M([])]
    pg.npv = 3
    assert zirv.PVGroupValuesToList(pg) == [1, [1, 2], []]
    pg.npv = 4
    with pytest.raises(IndexError):
        zirv.PVGroupValuesToList(pg)


@pytest.mark.parametrize("arg", [None, [], "pvgroup"])
def test_pv_group_values_to_list_refuses_other_types(zirv, arg):
    with pytest.raises(TypeError):
        zirv.PVGroupValuesToList(arg)


@pytest.mark.parametrize("method, source", [
    ("getGroup", "getGroup(ghandleName, str dt='native')"),
    ("getGroupCache", "getGroupCache(self, ghandleName, str dt='native')"),
    ("getPVGroup", "getPVGroup(ghandleName, str dt='native')"),
    ("getPVGroupCache", "getPVGroupCache"),
])
@pytest.mark.parametrize("arg", [1.5, [1], None])
def test_wrong_group_argument(zirv, method, source, arg):
    with pytest.raises(PyZirv.ZirvException) as e:
        getattr(zirv, method)(arg)
    assert (e.value.type, e.value.source, e.value.error_info) == ("ZirvError", source, FIRST_ARG)


class S(str):
    pass


@pytest.mark.parametrize("method", ["getGroup", "getGroupCache", "getPVGroup", "getPVGroupCache"])
@pytest.mark.parametrize("args, exc", [
    ((-1,), OverflowError), ((2 ** 32,), OverflowError), ((S("g"),), TypeError),
    ((1, 5), TypeError), ((), TypeError), ((1, "native", 3), TypeError),
])
def test_bad_read_arguments(zirv, method, args, exc):
    with pytest.raises(exc):
        getattr(zirv, method)(*args)


class Fallback(PyZirv.CyZirv):
    """Records the compound reads a timed-out group read hands over to."""

    def getCompoundList(self, *args):
        self.called = ("getCompoundList", args)
        return "compound"

    def getCompoundPVGroup(self, *args):
        self.called = ("getCompoundPVGroup", args)
        return "compound record"


@pytest.fixture
def tiny_timeout(ioc):
    """A get timeout that ends a read of the held IOC at once."""
    z = Fallback()
    before = z.getTimeoutGet()
    z.setTimeout(0.0001)
    yield z
    z.setTimeout(before)


def test_timed_out_group_reads_hand_over_to_compound_reads(tiny_timeout, ioc, capsys):
    z = tiny_timeout
    g = "big_" + uuid.uuid4().hex[:6]
    members = [ioc.pv("WF:BIG"), ioc.pv("DBL")]
    z.groupDefine(g, members)
    gh = z.groupOpen(g)
    z.openNowAndWait(5.0, members)   # connected before the IOC is held (the open waits 0.5 s)
    capsys.readouterr()
    # Held, the IOC answers nothing: however late this thread comes to its wait (a loaded
    # machine can run the IOC and the reply's whole transfer first), nothing has come.
    with ioc.paused():
        assert z.getGroup(gh, "float") == "compound"
        assert z.called == ("getCompoundList", (g, "float"))
        out = capsys.readouterr().out
        assert out.count("=" * 54) == 2 and "TIMEOUT in getGroup; switching to getCompoundList" in out
        assert z.getPVGroup(gh) == "compound record"
        assert z.called == ("getCompoundPVGroup", (gh, "native"))
        assert "TIMEOUT in getGroup; swithing to getCompoundPVGroup" in capsys.readouterr().out


def test_group_reads_of_the_same_channels_at_other_places(cz, ioc):
    """Holder reads one after another in one thread, with the same channels at other places in
    the list: each member is named after its own channel (an enumeration gives its state name,
    found through the member's name)."""
    a, b = ("order_" + uuid.uuid4().hex[:8] for _ in range(2))
    cz.groupDefine(a, [ioc.pv("DBL"), ioc.pv("MBBO")])
    cz.groupDefine(b, [ioc.pv("MBBO"), ioc.pv("DBL"), ioc.pv("MBBO")])
    ga, gb = cz.groupOpen(a), cz.groupOpen(b)
    for _ in range(2):
        assert cz.getGroup(ga, "ushort")[0] == [1, "one"]
        assert cz.getGroup(gb, "ushort")[0] == ["one", 1, "one"]


def test_group_read_waits_for_its_longest_member_timeout(ioc):
    """Members with get timeouts of their own, the longest first: a group read of a paused IOC
    ends at the longest one (every member timed out), not at its last member's."""
    z = Fallback()
    names = [ioc.pv("LATE.HOPR"), ioc.pv("LATE.LOPR")]   # channels of this test alone
    g = "timeouts_" + uuid.uuid4().hex[:6]
    z.groupDefine(g, names)
    gh = z.groupOpen(g)
    handles = [z.getHandleFromPV(n) for n in names]
    longest = 1.0
    try:
        assert [PyZirv._test_set_get_timeout(h, t) for h, t in zip(handles, (longest, 0.05))] == [1, 1]
        with ioc.paused():
            start = time.monotonic()
            assert z.getGroup(gh) == "compound"    # the timed-out read hands over; nothing read
            elapsed = time.monotonic() - start
        assert elapsed >= longest - 0.1, elapsed
    finally:
        for h in handles:
            PyZirv._test_set_get_timeout(h, z.getTimeoutGet())
        z.groupClose(gh)
