"""getCompoundPVGroup: the group record built from a compound read, against the test IOC."""
import contextlib
import uuid

import pytest

import PyZirv

FIRST_ARG = ("EXCEPTION RAISED IN PyZirv def getCompoundPVGroup. \nFirst input argument, should be of "
             "type <class 'int'> if group handle, else <class 'str'> if group name")


def gname():
    return "cg_" + uuid.uuid4().hex[:8]


@pytest.fixture
def group(zirv, ioc):
    g = gname()
    pvs = [ioc.pv("DBL"), ioc.pv("LONG"), ioc.pv("STR"), ioc.pv("WF:LONG")]
    zirv.groupDefine(g, pvs)
    gh = zirv.groupOpen(g)
    yield g, gh, pvs
    zirv.groupClose(gh)


@pytest.mark.parametrize("by_name", [False, True])
def test_record_from_compound_read(zirv, group, capsys, by_name):
    g, gh, pvs = group
    capsys.readouterr()
    pg = zirv.getCompoundPVGroup(g if by_name else gh)
    out = capsys.readouterr().out
    assert g in out                                            # printed, whatever the print level
    assert isinstance(pg, PyZirv.pvgroup)
    assert (pg.npv, pg.groupHandle, pg.groupStatus) == (4, gh, 1)
    assert pg.name in (g, g.encode())
    values, status, statuses = zirv.getCompoundList(zirv.getHandlesFromWithinGroup(gh), "native")
    assert [p.value for p in pg.pvdata] == [[values[0]], [values[1]], [values[2]], values[3]]
    assert len(values[3]) == 10
    handles = zirv.getHandlesFromWithinGroup(gh)
    for rec, h in zip(pg.pvdata, handles):
        assert rec.status == 1
        assert [rec.alarmStatus, rec.alarmSeverity] == list(zirv.getAlarmStatusSeverity(h))[:2]
        assert rec.ts == zirv.getTimeStamp(h) and rec.ts[0] > 0
        assert rec.tsDate == zirv.getTimeStampAsDate(h)


def test_members_read_plainly_before_still_carry_their_stamps(zirv, group):
    g, gh, pvs = group
    for pv in pvs:
        zirv.get(pv)                     # a plain scalar read: no alarms, no stamp
    pg = zirv.getCompoundPVGroup(gh)
    assert all(rec.status == 1 and rec.ts[0] > 0 for rec in pg.pvdata)


@pytest.mark.parametrize("arg, exc, text", [
    (None, Exception, FIRST_ARG),
    ([1], Exception, FIRST_ARG),
    (1.5, Exception, FIRST_ARG),
    (type("S", (str,), {})("x"), TypeError, None),
    (-1, OverflowError, None),
])
def test_bad_group_argument(zirv, arg, exc, text):
    with pytest.raises(exc) as e:
        zirv.getCompoundPVGroup(arg)
    if text:
        assert type(e.value) is Exception and str(e.value) == text


def test_bad_dt(zirv, group):
    with pytest.raises(TypeError):
        zirv.getCompoundPVGroup(group[1], 5)


class Scripted(PyZirv.CyZirv):
    """Answers getCompoundList with a scripted (values, status, statusList)."""
    answer = None

    def getCompoundList(self, handles, dt):
        self.asked = (list(handles), dt)
        return self.answer


class SubList(list):
    pass


WF = [1, 2, 3]


@pytest.mark.parametrize("answer, group_status, exc", [
    (([1.0, 2, "s", WF], 1, [1, 1, 1, 1]), 1, None),
    (([1.0, 2, "s", WF], 80, [1, 80, 1024, 1]), 80, None),
    (([1.0, 2, "s"], 1, [1, 1, 1, 1]), None, IndexError),
    (([1.0, 2, "s", WF], 1, [1, 1, 1]), None, IndexError),
    (([1.0, 2, "s", SubList()], 1, [1, 1, 1, 1]), None, TypeError),
    (([1.0, 2, "s", WF], 1), None, ValueError),
    (([1.0, 2, "s", WF], 1, [1, 1, 1, 1], None), None, ValueError),
])
def test_combination_with_compound_read(ioc, answer, group_status, exc):
    z = Scripted()
    g = gname()
    z.groupDefine(g, [ioc.pv("DBL"), ioc.pv("LONG"), ioc.pv("STR"), ioc.pv("WF:LONG")])
    gh = z.groupOpen(g)
    z.answer = answer
    try:
        if exc:
            with pytest.raises(exc):
                z.getCompoundPVGroup(gh, "float")
            return
        pg = z.getCompoundPVGroup(gh, "float")
        assert z.asked == (z.getHandlesFromWithinGroup(gh), "float")
        assert pg.groupStatus == group_status
        assert [p.status for p in pg.pvdata] == answer[2]
        assert [p.value for p in pg.pvdata][:3] == [[1.0], [2], ["s"]]
        assert pg.pvdata[3].value is WF                    # a list entry is taken as it is
    finally:
        z.groupClose(gh)


def test_empty_group(ioc, capsys):
    z = Scripted()
    z.answer = ([], 1, [])
    g = gname()
    z.groupDefine(g, [])
    gh = z.groupOpen(g)
    pg = z.getCompoundPVGroup(gh)
    assert (pg.pvdata, pg.npv, pg.groupStatus) == ([], 0, 1)
    assert g in capsys.readouterr().out
    z.groupClose(gh)


class ResumingAtHandOver(PyZirv.CyZirv):
    """Lets the held IOC run again (resume) once a timed-out group read hands over."""
    resume = None

    def getCompoundPVGroup(self, *args):
        self.resume()
        return super().getCompoundPVGroup(*args)


@pytest.fixture
def tiny_timeout(ioc):
    z = ResumingAtHandOver()
    before = z.getTimeoutGet()
    z.setTimeout(0.0001)
    yield z
    z.setTimeout(before)


def test_timed_out_group_read_gives_compound_record(tiny_timeout, ioc, capsys):
    z = tiny_timeout
    g = gname()
    members = [ioc.pv("WF:BIG"), ioc.pv("DBL")]
    z.groupDefine(g, members)
    gh = z.groupOpen(g)
    z.openNowAndWait(5.0, members)   # connected before the IOC is held (the open waits 0.5 s)
    try:
        capsys.readouterr()
        # Held, the IOC answers nothing: the group read times out however late this thread
        # comes to its wait (a loaded machine can run the IOC and the whole reply first).
        with contextlib.ExitStack() as held:
            held.enter_context(ioc.paused())
            z.resume = held.close   # the compound read is answered
            pg = z.getPVGroup(gh)
        out = capsys.readouterr().out
        assert "TIMEOUT in getGroup; swithing to getCompoundPVGroup" in out
        assert isinstance(pg, PyZirv.pvgroup) and (pg.npv, pg.groupHandle) == (2, gh)
        assert out.count(g) >= 1                              # the compound record was printed
    finally:
        z.groupClose(gh)
