"""Groups: definition, membership, opening and closing, define-and-open, and group writes,
against the test IOC."""
import itertools
import uuid

import pytest

import PyZirv

FIRST_ARG = ("First input argument, should be of type <class 'int'> if group handle, "
             "else <class 'str'> if group name")
_names = itertools.count()


def gname():
    return f"g{next(_names)}_{uuid.uuid4().hex[:6]}"


@pytest.fixture
def members(ioc):
    return [ioc.pv("DBL"), ioc.pv("LONG"), ioc.pv("STR")]


def test_define_membership_open_close(zirv, members):
    g = gname()
    assert not zirv.isGroup(g)
    assert zirv.groupDefine(g, members) == 1
    assert zirv.isGroup(g) and zirv.isGroup(g.encode())
    assert not zirv.isCollection(g)
    assert zirv.groupMemberList(g) == members
    assert zirv.getHandlesFromWithinGroup(g) == []          # defined, not open
    assert zirv.getHandleFromPVWithinGroup(members[0], g) == 0
    gh = zirv.groupOpen(g)
    assert gh > 0 and zirv.groupOpen(g) == gh               # open again: same handle
    assert zirv.checkForGroupHandle(g) == gh
    handles = zirv.getHandlesFromWithinGroup(gh)
    assert handles == zirv.getHandlesFromWithinGroup(g)
    assert handles == [zirv.getHandleFromPV(pv) for pv in members]
    assert [zirv.getHandleFromPVWithinGroup(pv, gh) for pv in members] == handles
    assert zirv.getHandleFromPVWithinGroup(members[1], g) == handles[1]
    assert zirv.getHandleFromPVWithinGroup("nobody", gh) == 0
    assert zirv.groupDefine(g, members[:1]) == PyZirv.CyZi().EZIRV_GROUP_PREV_DEF   # open: refused
    assert zirv.groupClose(gh) == 1
    assert zirv.getHandlesFromWithinGroup(gh) == []
    assert not zirv.isGroup(g)                              # the name went with the close


def test_close_closes_only_the_channels_the_open_made(zirv, ioc):
    mine = zirv.open(ioc.pv("DBL"))
    fresh = ioc.pv("NOBODY_" + uuid.uuid4().hex[:6])
    g = gname()
    zirv.groupDefine(g, [ioc.pv("DBL"), fresh])
    gh = zirv.groupOpen(g)
    made = zirv.getHandlesFromWithinGroup(gh)
    assert made[0] == mine
    assert zirv.groupClose(gh) == 1
    assert zirv.isValid(mine) and not zirv.isValid(made[1])


def test_close_keeping_name_and_reopen_gives_new_handle(zirv, members):
    g = gname()
    assert zirv.defineGroup(g, members) == 1
    gh = zirv.groupOpen(g)
    assert zirv.groupClose(g, keepGroupName=1) == 1
    assert zirv.isGroup(g) and zirv.groupMemberList(g) == members
    gh2 = zirv.groupOpen(g)
    assert gh2 > gh                                          # handles are never reused
    assert zirv.groupClose(gh2, []) == 1                    # [] is false: the name goes
    assert not zirv.isGroup(g)


def test_close_of_defined_group_by_name_opens_it_first(zirv, members):
    g = gname()
    zirv.groupDefine(g, members)
    assert zirv.groupClose(g) == 1
    assert not zirv.isGroup(g)


def test_shared_member_stays_open_for_the_other_group(zirv, members):
    g1, g2 = gname(), gname()
    zirv.groupDefine(g1, members[:2])
    zirv.groupDefine(g2, members[1:])
    gh1, gh2 = zirv.groupOpen(g1), zirv.groupOpen(g2)
    shared = zirv.getHandleFromPV(members[1])
    zirv.groupClose(gh1)
    assert zirv.isValid(shared) and zirv.getHandlesFromWithinGroup(gh2)[0] == shared
    zirv.groupClose(gh2)


def test_grouping_defines_opens_and_reads(zirv, members):
    g = gname()
    gh = zirv.grouping(g, members)
    assert gh == zirv.checkForGroupHandle(g)
    values, status, statuses = zirv.getGroup(gh)
    assert status == 1 and statuses == [1, 1, 1]
    zirv.groupClose(gh)


def test_grouping_with_a_name_nobody_serves(zirv, ioc, capsys):
    g = gname()
    gh = zirv.grouping(g, [ioc.pv("DBL"), ioc.pv("NOBODY")])
    assert gh > 0
    assert capsys.readouterr().out == ""                    # default print level: silent
    values, status, statuses = zirv.getGroup(gh)
    assert status != 1 and statuses[0] == 1 and statuses[1] != 1
    assert values[0] == pytest.approx(zirv.getGroup(gh)[0][0]) and values[1] is None
    zirv.groupClose(gh)


def test_grouping_after_open_group_prepare_makes_no_read(members):
    class Counting(PyZirv.CyZirv):
        reads = 0

        def getGroup(self, *args, **kwargs):
            Counting.reads += 1
            return super().getGroup(*args, **kwargs)

    c = Counting()
    c.grouping(gname(), members)
    assert Counting.reads == 1
    c.openGroupPrepare()
    gh = c.grouping(gname(), members)
    assert Counting.reads == 1
    assert c.getGroup(gh)[1] == 1                           # it opened all the same


@pytest.mark.parametrize("bad", ["bad name", "", "x" * 2000])
def test_grouping_with_a_refused_member_raises_code_48(zirv, bad):
    g = gname()
    with pytest.raises(PyZirv.ZirvException) as e:
        zirv.grouping(g, [bad])
    assert e.value.error_code == 48 and e.value.name == g and e.value.type == "ZirvError"
    assert e.value.source == "grouping(char * gname, list _pvlist)"


def test_group_open_of_unknown_name_raises_whatever_the_switch(zirv):
    with pytest.raises(PyZirv.ZirvException) as e:
        zirv.groupOpen("never-defined")
    assert e.value.error_code == PyZirv.CyZi().EZIRV_UNKNOWN_GROUP
    assert e.value.source == "groupOpen(char * gname)" and e.value.name == "never-defined"


def test_group_close_of_handle_zero(zirv):
    with pytest.raises(PyZirv.ZirvException) as e:
        zirv.groupClose(0)
    assert (e.value.error_code, e.value.handle, e.value.name) == (1018, 0, None)


def test_group_close_of_unknown_handle(zirv):
    with pytest.raises(PyZirv.ZirvException) as e:
        zirv.groupClose(999999)
    assert (e.value.error_code, e.value.handle) == (1018, 999999)


def test_define_from_collection_knows_no_collections(zirv):
    assert zirv.groupDefineFromCollection(gname(), "coll", "attr") == PyZirv.CyZi().EZIRV_UNKNOWN_COLLECTION
    assert zirv.groupDefineFromCollection(gname(), "coll", ["a", "b"]) == PyZirv.CyZi().EZIRV_UNKNOWN_COLLECTION


class Sub(str):
    pass


class SubList(list):
    pass


@pytest.mark.parametrize("call, exc", [
    (lambda z: z.groupDefine("g", ("a",)), TypeError),
    (lambda z: z.groupDefine("g", SubList(["a"])), TypeError),
    (lambda z: z.groupDefine("g", None), TypeError),
    (lambda z: z.groupDefine("gé", ["a"]), UnicodeEncodeError),
    (lambda z: z.groupDefine(5, ["a"]), TypeError),
    (lambda z: z.groupDefine("g", ["a", 3]), TypeError),
    (lambda z: z.groupMemberList(b"g"), TypeError),
    (lambda z: z.groupMemberList(None), TypeError),
    (lambda z: z.isGroup(3), TypeError),
    (lambda z: z.groupOpen(b"g\xff"), UnicodeDecodeError),
    (lambda z: z.groupOpen(1), TypeError),
    (lambda z: z.groupClose(-1), OverflowError),
    (lambda z: z.groupClose(2 ** 32), OverflowError),
    (lambda z: z.groupClose(Sub("g")), TypeError),
    (lambda z: z.getHandleFromPVWithinGroup(b"pv", 1), TypeError),
    (lambda z: z.getHandleFromPVWithinGroup("pv", -1), OverflowError),
    (lambda z: z.groupDefineFromCollection("g", "c", SubList(["a"])), TypeError),
])
def test_bad_arguments(zirv, call, exc):
    with pytest.raises(exc):
        call(zirv)


@pytest.mark.parametrize("call, source, info", [
    (lambda z: z.groupClose(1.5), "groupClose(gHandleName)", FIRST_ARG),
    (lambda z: z.groupClose([1]), "groupClose(gHandleName)", FIRST_ARG),
    (lambda z: z.getHandleFromPVWithinGroup("pv", 1.0), "getHandleFromPVWithinGroup(pv. ghandleName)", FIRST_ARG),
    (lambda z: z.groupDefineFromCollection("g", "c", ("a",)), "groupDefineFromCollection",
     "Third input argument, should be of type <class 'str'> else <class 'list'> of <class 'str'>"),
    (lambda z: z.setGroup(1.0, []), "setGroup(self, ghandleName, list vectorList)",
     "First input argument should be of type <class 'int'> if group handle, else <class 'str'> if group name"),
])
def test_wrong_kind_raises_zirv_exception_with_exceptions_off(zirv, call, source, info):
    with pytest.raises(PyZirv.ZirvException) as e:
        call(zirv)
    assert (e.value.type, e.value.source, e.value.error_info) == ("ZirvError", source, info)


# ---- setGroup ----

@pytest.fixture
def restore(zirv, ioc):
    names = ["DBL", "LONG", "STR", "WF:DOUBLE", "MBBO"]
    saved = {n: zirv.getGroup(zirv.grouping(gname(), [ioc.pv(n)]))[0][0] for n in names}
    yield
    g = zirv.grouping(gname(), [ioc.pv(n) for n in names])
    zirv.setGroup(g, [saved[n] if not isinstance(saved[n], list) else [float(x) for x in saved[n]]
                      for n in names])


@pytest.mark.parametrize("items, expect", [
    ([2.25, 7, "written"], [2.25, 7, "written"]),
    ([True, -3.0, "x"], [1.0, -3, "x"]),
    ([[5.5], [9], ["only"]], [5.5, 9, "only"]),
    ([4, 8.9, "y"], [4.0, 8, "y"]),
])
def test_set_group_writes_and_reads_back(zirv, ioc, restore, items, expect):
    gh = zirv.grouping(gname(), [ioc.pv("DBL"), ioc.pv("LONG"), ioc.pv("STR")])
    assert zirv.setGroup(gh, items) == (1, [1])
    values, status, _ = zirv.getGroup(gh)
    assert status == 1 and values == expect


def test_set_group_waveform_and_enum(zirv, ioc, restore):
    g = gname()
    zirv.groupDefine(g, [ioc.pv("WF:DOUBLE"), ioc.pv("MBBO")])
    assert zirv.setGroup(g, [[1.0, 2, 3], "three"]) == (1, [1])     # opened on the way
    values, status, _ = zirv.getGroup(g)
    assert values[0][:3] == [1.0, 2.0, 3.0] and values[1] == "three"
    assert zirv.setGroup(g, [[7], 0]) == (1, [1])
    values, _, _ = zirv.getGroupInt(g)
    assert values[0][0] == 7 and values[1] == 0


def test_set_group_with_short_list_leaves_the_rest_alone(zirv, ioc, restore):
    gh = zirv.grouping(gname(), [ioc.pv("DBL"), ioc.pv("LONG")])
    zirv.setGroup(gh, [1.0, 11])
    assert zirv.setGroup(gh, [3.5]) == (1, [1])
    assert zirv.getGroup(gh)[0] == [3.5, 11]
    assert zirv.setGroup(gh, []) == (1, [1])
    assert zirv.getGroup(gh)[0] == [3.5, 11]


def test_set_group_failure_gives_member_statuses(zirv, ioc, restore):
    gh = zirv.grouping(gname(), [ioc.pv("DBL"), ioc.pv("RO"), ioc.pv("NOBODY")])
    status, statuses = zirv.setGroup(gh, [1.0, 2.0, 3.0])
    assert status != 1 and len(statuses) == 3
    assert statuses[0] == 1 and statuses[1] != 1 and statuses[2] != 1
    assert zirv.getGroup(gh)[0][0] == 1.0


@pytest.mark.parametrize("items, exc, text", [
    ([{}], Exception, "EXCEPTION RAISED IN PyZirv def setGroup. \nUnknown data input; should be one of of type "
                      "<class 'int'> , <class 'str'>, <type 'float'> , <type 'list'>"),
    ([b"bytes"], Exception, None),
    ([[{}]], Exception, None),
    ([[1, "a"]], TypeError, None),
    ([[]], IndexError, None),
    (["x" * 40], ValueError, None),
    (["é"], UnicodeEncodeError, None),
    ([2 ** 31], OverflowError, None),
    ([1, 2, 3, 4], Exception, None),
])
def test_set_group_refuses_before_writing(zirv, ioc, restore, bad_call, items, exc, text):
    gh = zirv.grouping(gname(), [ioc.pv("DBL"), ioc.pv("LONG"), ioc.pv("STR")])
    before = zirv.getGroup(gh)[0]
    bad_call(exc, text, zirv.setGroup, gh, [9.0] + items if len(items) == 1 else items)
    assert zirv.getGroup(gh)[0] == before


@pytest.mark.parametrize("vector, exc", [((1,), TypeError), (SubList([1]), TypeError), (None, TypeError)])
def test_set_group_vector_list_must_be_a_list(zirv, ioc, vector, exc):
    gh = zirv.grouping(gname(), [ioc.pv("DBL")])
    with pytest.raises(exc):
        zirv.setGroup(gh, vector)
