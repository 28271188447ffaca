"""Every read says when its channel is down: with the test IOC stopped, each read method of
CyZirv (live and cached, one channel and lists, values and records, groups, the non-blocking
reads and their waits), with exceptions off and on, reports the channel's connection state
(604) for each of its channels, and a list or group read never reports 1 overall; the cached
reads still give what the cache held before.  With the IOC back, every entry reports 1 again.

The IOC is stopped once for the reads of the first table and started once for those of the
second (fixture `outage`, module-wide; each test asks for the state it needs, so any one runs
alone).  The channels are this module's own names (".VAL" fields), so no other module's reads
or monitors touch their caches.
"""
import time
import uuid
from types import SimpleNamespace

import pytest

import PyZirv

CY = PyZirv.CyZi()
DOWN = CY.IZIRV_CS_DISCONN
TIMEOUT = 10.0
RECONNECT = 30.0        # an IOC start, then Channel Access finding the server again
RECORDS = ["DBL", "STR", "MBBO", "WF:DOUBLE", "WF:CHAR"]     # a scalar of each kind, two arrays
TYPE_WORDS = ("native", "str", "int", "float")


def wait_until(ready, timeout):
    deadline = time.monotonic() + timeout
    while not ready():
        assert time.monotonic() < deadline, "the channels did not change their connection"
        time.sleep(0.02)


class Outage:
    """The module's channels (c.hs, c.dbl, c.wf, c.chars, c.scalars, c.numbers[dt] and
    c.scalar_numbers[dt] those a read of dt can convert; c.gh, c.group a group of all of them)
    with the IOC stopped (down(), after taking what the cache reads give in `held`) or serving
    (up()); up() again when the module ends, whatever happens."""

    def __init__(self, ioc):
        self.ioc = ioc
        self.zirv = PyZirv.CyZirv()
        z = self.zirv
        hs = z.checkForHandleList([ioc.pv(r) + ".VAL" for r in RECORDS])
        text = hs[1]
        self.c = SimpleNamespace(hs=hs, dbl=hs[0], wf=hs[3], chars=hs[4], scalars=hs[:3],
                                 group="down_" + uuid.uuid4().hex[:8])
        # A text that is no number cannot be read as one (the server refuses): the numeric
        # reads leave STR out.
        self.c.numbers = {dt: [h for h in hs if dt in ("native", "str") or h != text] for dt in TYPE_WORDS}
        self.c.scalar_numbers = {dt: [h for h in self.c.numbers[dt] if h in self.c.scalars] for dt in TYPE_WORDS}
        z.groupDefine(self.c.group, [ioc.pv(r) + ".VAL" for r in RECORDS])
        self.c.gh = z.groupOpen(self.c.group)
        self.held = None

    def connected(self):
        return [self.zirv.isConnected(h) for h in self.c.hs]

    def fill_caches(self):
        """Every cache holds a reply, the arrays' whole (the last reads ask for all elements)."""
        for h in self.c.hs:
            self.zirv.getCtrl(h)
            self.zirv.getList(h)

    def down(self):
        if self.ioc.running:
            wait_until(lambda: all(self.connected()), RECONNECT)
            self.fill_caches()
            self.held = {name: read.f(self.zirv, self.c)[1] for name, read in READS.items() if read.cached}
            self.ioc.stop()
        wait_until(lambda: not any(self.connected()), TIMEOUT)

    def up(self):
        if not self.ioc.running:
            self.ioc.start()
        wait_until(lambda: all(self.connected()), RECONNECT)
        self.fill_caches()

    def close(self):
        self.up()
        self.zirv.groupClose(self.c.gh)
        self.zirv.closeHandles(self.c.hs)


@pytest.fixture(scope="module")
def outage(ioc):
    o = Outage(ioc)
    yield o
    o.close()


# ---- the reads ----------------------------------------------------------------------------------
#
# Each read gives (statuses, values): every status it reports for its channels (one per channel,
# the overall status of a list or group too), and, for a cache read, the values it gave. A
# single-value read says its status only by raising (exceptions on); with exceptions off it
# gives its empty result, which `empty` names.

def statuses_of(result):
    """(values, status, statusList) -> ([status] + statusList, values)."""
    values, status, statuses = result
    return [status] + list(statuses), values


def records(pvs):
    return [p.status for p in pvs], [list(p.value) for p in pvs]


def group_record(pg):
    return [pg.groupStatus] + [p.status for p in pg.pvdata], [list(p.value) for p in pg.pvdata]


def record(p):
    return [p.status], list(p.value)


def bundle(result):
    """waitForBundledEvents: (1, statusList) when all came, else the overall status alone."""
    return (list(result[1]), None) if isinstance(result, tuple) else ([result], None)


def dictionary(d):
    """getDictionary maps a channel whose status is not 1 to None: its only word on status."""
    return [DOWN if v is None else 1 for v in d.values()], list(d.values())


class Read:
    """f(zirv, c) -> (statuses, values). `value`: a value read, whose failure shows as its
    exception or as `empty`; `cached`: the values are the cache's, compared with what it held."""

    def __init__(self, f, value=False, empty=None, cached=False):
        self.f, self.value, self.empty, self.cached = f, value, empty, cached


def value_read(f, empty=None):
    return Read(lambda z, c: ([], f(z, c)), value=True, empty=empty)


READS = {
    # one value, from the server and from the cache
    "get": value_read(lambda z, c: z.get(c.dbl)),
    "get str": value_read(lambda z, c: z.get(c.dbl, "str")),
    "get str of a char array": value_read(lambda z, c: z.get(c.chars, "str")),
    "getStr": value_read(lambda z, c: z.getStr(c.dbl)),
    "getInt": value_read(lambda z, c: z.getInt(c.dbl)),
    "getFloat": value_read(lambda z, c: z.getFloat(c.dbl)),
    "caget": value_read(lambda z, c: z.caget(z.getPVFromHandle(c.dbl))),
    "getCache": value_read(lambda z, c: z.getCache(c.dbl)),
    "getStrCache": value_read(lambda z, c: z.getStrCache(c.dbl)),
    "getIntCache": value_read(lambda z, c: z.getIntCache(c.dbl)),
    "getFloatCache": value_read(lambda z, c: z.getFloatCache(c.dbl)),
    "getWFAsString": value_read(lambda z, c: z.getWFAsString(c.chars), ""),
    "getWFAsStringCache": value_read(lambda z, c: z.getWFAsStringCache(c.chars), ""),
    # one channel as a list or an array
    "getList": value_read(lambda z, c: z.getList(c.wf), [None]),
    "getStrList": value_read(lambda z, c: z.getStrList(c.wf), [None]),
    "getIntList": value_read(lambda z, c: z.getIntList(c.wf), [None]),
    "getFloatList": value_read(lambda z, c: z.getFloatList(c.wf), [None]),
    "getArray": value_read(lambda z, c: z.getArray(c.wf), [None]),
    "getStrArray": value_read(lambda z, c: z.getStrArray(c.wf), [None]),
    "getIntArray": value_read(lambda z, c: z.getIntArray(c.wf), [None]),
    "getFloatArray": value_read(lambda z, c: z.getFloatArray(c.wf), [None]),
    "getArrayCache": value_read(lambda z, c: z.getArrayCache(c.wf), [None]),
    "getStrArrayCache": value_read(lambda z, c: z.getStrArrayCache(c.wf), [None]),
    "getIntArrayCache": value_read(lambda z, c: z.getIntArrayCache(c.wf), [None]),
    "getFloatArrayCache": value_read(lambda z, c: z.getFloatArrayCache(c.wf), [None]),
    # one channel as a record
    "getPV": Read(lambda z, c: record(z.getPV(c.wf))),
    "getPVStr": Read(lambda z, c: record(z.getPVStr(c.dbl))),
    "getPVInt": Read(lambda z, c: record(z.getPVInt(c.dbl))),
    "getPVFloat": Read(lambda z, c: record(z.getPVFloat(c.dbl))),
    "getCtrl": Read(lambda z, c: record(z.getCtrl(c.dbl))),
    "getPVCache": Read(lambda z, c: record(z.getPVCache(c.wf)), cached=True),
    "getPVStrCache": Read(lambda z, c: record(z.getPVStrCache(c.dbl)), cached=True),
    "getPVIntCache": Read(lambda z, c: record(z.getPVIntCache(c.dbl)), cached=True),
    "getPVFloatCache": Read(lambda z, c: record(z.getPVFloatCache(c.dbl)), cached=True),
    "getCtrlCache": Read(lambda z, c: record(z.getCtrlCache(c.dbl))),   # (a failed one: value[0] None)
    "getChannelDataStore": Read(lambda z, c: (lambda s: ([s[1].status, s[2].status], list(s[1].value)))(
        z.getChannelDataStore(c.dbl)), cached=True),
    # non-blocking reads and their waits
    "getNonBlocking": Read(lambda z, c: ([z.getNonBlocking(c.dbl)], None)),
    "waitForGetEvent": Read(lambda z, c: ([z.waitForGetEvent(c.dbl)], None)),
    "getAsyn": Read(lambda z, c: (lambda r: ([r[0]] + list(r[1]), None))(z.getAsyn(c.hs))),
    "waitForBundledEvents": Read(lambda z, c: bundle(z.waitForBundledEvents(c.hs))),
    # many channels as records
    "getPVList": Read(lambda z, c: records(z.getPVList(c.hs)[0])),
    "getPVList str": Read(lambda z, c: records(z.getPVList(c.hs, "str")[0])),
    "getPVStrList": Read(lambda z, c: records(z.getPVStrList(c.hs)[0])),
    "getPVIntList": Read(lambda z, c: records(z.getPVIntList(c.scalars[:1])[0])),
    "getPVFloatList": Read(lambda z, c: records(z.getPVFloatList(c.scalars[:1])[0])),
    "getPVList cached": Read(lambda z, c: records(z.getPVList(c.hs, cacheFlag=True)[0]), cached=True),
    # many channels as values
    "getStrScalarList": Read(lambda z, c: statuses_of(z.getStrScalarList(c.hs))),
    "getIntScalarList": Read(lambda z, c: statuses_of(z.getIntScalarList(c.scalars[:1]))),
    "getFloatScalarList": Read(lambda z, c: statuses_of(z.getFloatScalarList(c.scalars[:1]))),
    "getDictionary": Read(lambda z, c: dictionary(z.getDictionary(c.hs))),
    "getDictionary scalars": Read(lambda z, c: dictionary(z.getDictionary(c.hs, scalarOnly=True))),
    "getDictionary cached": Read(lambda z, c: dictionary(z.getDictionary(c.hs, cacheFlag=True))),
    # groups
    "getGroup": Read(lambda z, c: statuses_of(z.getGroup(c.gh))),
    "getGroupStr": Read(lambda z, c: statuses_of(z.getGroupStr(c.gh))),
    "getGroupInt": Read(lambda z, c: statuses_of(z.getGroupInt(c.group))),
    "getGroupFloat": Read(lambda z, c: statuses_of(z.getGroupFloat(c.gh))),
    "getGroupCache": Read(lambda z, c: statuses_of(z.getGroupCache(c.gh)), cached=True),
    "getGroupCache str": Read(lambda z, c: statuses_of(z.getGroupCache(c.gh, "str")), cached=True),
    "getPVGroup": Read(lambda z, c: group_record(z.getPVGroup(c.gh))),
    "getPVGroupStr": Read(lambda z, c: group_record(z.getPVGroupStr(c.gh))),
    "getPVGroupInt": Read(lambda z, c: group_record(z.getPVGroupInt(c.gh))),
    "getPVGroupFloat": Read(lambda z, c: group_record(z.getPVGroupFloat(c.gh))),
    "getPVGroupCache": Read(lambda z, c: group_record(z.getPVGroupCache(c.gh)), cached=True),
    "getCompoundPVGroup": Read(lambda z, c: group_record(z.getCompoundPVGroup(c.gh))),
    "getCompoundList group": Read(lambda z, c: statuses_of(z.getCompoundList(c.group))),
}
# The list reads by every path a type word takes them (typed, per holder, first elements),
# live and from the cache.
for dt in TYPE_WORDS:
    for method in ("getScalarList", "getScalarArray", "getCompoundList"):
        for cached in (False, True):
            name = method + (" cached " if cached else " ") + dt
            READS[name] = Read(lambda z, c, m=method, dt=dt, cached=cached: statuses_of(
                getattr(z, m)(c.numbers[dt], dt, cacheFlag=cached)), cached=cached)
    READS["getCompoundList scalars " + dt] = Read(
        lambda z, c, dt=dt: statuses_of(z.getCompoundList(c.scalar_numbers[dt], dt)))
    READS["getCompoundList scalars cached " + dt] = Read(
        lambda z, c, dt=dt: statuses_of(z.getCompoundList(c.scalar_numbers[dt], dt, cacheFlag=True)), cached=True)


def is_empty(values, empty):
    return type(values) is type(empty) and values == empty


def outcome(zirv, read, c, exceptions):
    """(statuses, values) of one read with exceptions switched as asked (off again after)."""
    zirv.withExceptions(exceptions)
    try:
        statuses, values = read.f(zirv, c)
    except PyZirv.ZirvException as e:
        return [e.error_code], None
    except Exception as e:          # getNonBlocking raises a plain Exception with its status
        text = str(e)
        assert "Status = " in text, text
        return [int(text.rsplit("Status = ", 1)[1])], None
    finally:
        zirv.withExceptions(False)
    if read.value:                  # no status but its exception or its empty result
        return ([] if exceptions else [DOWN if is_empty(values, read.empty) else 1]), values
    return statuses, values


def read_now(outage, name, exceptions, capsys):
    """(read, statuses, values) of READS[name] now; what it printed is dropped."""
    read = READS[name]
    statuses, values = outcome(outage.zirv, read, outage.c, exceptions)
    capsys.readouterr()
    return read, statuses, values


EACH_READ = pytest.mark.parametrize("name, exceptions", [(n, e) for n in READS for e in (False, True)],
                                    ids=[f"{n}-exceptions {'on' if e else 'off'}" for n in READS for e in (False, True)])


@EACH_READ
def test_every_read_of_a_channel_that_is_down_reports_its_connection_state(outage, name, exceptions, capsys):
    outage.down()
    read, statuses, values = read_now(outage, name, exceptions, capsys)
    assert statuses and set(statuses) == {DOWN}, statuses
    if read.cached and not exceptions:          # what the cache held, in the same shape
        assert values == outage.held[name]


@EACH_READ
def test_every_read_reports_normal_again_when_the_server_is_back(outage, name, exceptions, capsys):
    outage.up()
    read, statuses, values = read_now(outage, name, exceptions, capsys)
    assert set(statuses) <= {1}, statuses
    assert not (read.value and is_empty(values, read.empty)), values
