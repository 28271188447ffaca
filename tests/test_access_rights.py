"""Access rights that the server changes while the client stays connected.  The test IOC's GATED
grants what GATE holds (tests/ioc/serve.py: no access, read only, or read and write); pyepics in a
child process says what the server grants now, and PyZirv's rights, reads and writes follow it."""
import json
import subprocess
import sys
import time
import uuid

import pytest

import PyZirv
from ioc.serve import GATE_NONE, GATE_READ, GATE_WRITE
from oracle import caget

TIMEOUT = 10.0
RECONNECT = 30.0      # an IOC's restart, then Channel Access finding it again
RIGHTS = {GATE_NONE: [0, 0], GATE_READ: [1, 0], GATE_WRITE: [1, 1]}   # [read, write]
ECA_NORDACCESS, ECA_NOWTACCESS = 368, 376

# Connects to argv[1], waits at most argv[3] s for the rights argv[2] (JSON [read, write]) and
# prints the rights it has then.
_RIGHTS = r"""
import json, sys, time
from epics import ca
name, want, seconds = sys.argv[1], json.loads(sys.argv[2]), float(sys.argv[3])
ch = ca.create_channel(name, connect=False, auto_cb=False)
if not ca.connect_channel(ch, timeout=seconds):
    sys.exit("not connected: " + name)
rights = lambda: [int(ca.read_access(ch)), int(ca.write_access(ch))]
deadline = time.monotonic() + seconds
while rights() != want and time.monotonic() < deadline:
    time.sleep(0.02)
print(json.dumps(rights()))
"""


def server_grants(name, want):
    """The rights [read, write] the server grants a second client on name, once they are `want`
    or after TIMEOUT s."""
    done = subprocess.run([sys.executable, "-c", _RIGHTS, name, json.dumps(want), str(TIMEOUT)],
                          check=True, capture_output=True, text=True, timeout=3 * TIMEOUT)
    return json.loads(done.stdout.strip().splitlines()[-1])


def client_rights(zirv, h, want):
    """getChannelInfo's rights [read, write] of h, once they are `want` or after TIMEOUT s."""
    deadline = time.monotonic() + TIMEOUT
    while True:
        info = zirv.getChannelInfo(h)
        got = [info.accessRead, info.accessWrite]
        if got == want or time.monotonic() > deadline:
            return got
        time.sleep(0.02)


class Gated:
    """GATED open in a fresh object: its handle h, a group gh of it alone, and gate(level)."""

    def __init__(self, zirv, ioc):
        self.zirv, self.ioc = zirv, ioc
        self.h = zirv.open(ioc.pv("GATED"))
        self.group = "gated_" + uuid.uuid4().hex[:8]
        zirv.groupDefine(self.group, [ioc.pv("GATED")])
        self.gh = zirv.groupOpen(self.group)

    def gate(self, level):
        """Sets GATE to level; returns once the server grants the level's rights."""
        assert self.zirv.set(self.ioc.pv("GATE"), level) == 1
        assert server_grants(self.ioc.pv("GATED"), RIGHTS[level]) == RIGHTS[level]

    def reconnected(self):
        """Returns once h is connected (at most RECONNECT s)."""
        deadline = time.monotonic() + RECONNECT
        while not self.zirv.isConnected(self.h):
            assert time.monotonic() < deadline, "no reconnection"
            time.sleep(0.02)


@pytest.fixture
def gated(zirv, ioc):
    """A Gated with full rights; full rights again afterwards, its group closed."""
    g = Gated(zirv, ioc)
    g.gate(GATE_WRITE)
    try:
        yield g
    finally:
        zirv.withExceptions(False)
        zirv.groupClose(g.gh)
        g.gate(GATE_WRITE)


def reopen(g):
    g.zirv.close(g.h)
    g.h = g.zirv.open(g.ioc.pv("GATED"))


def restart_ioc(g):
    g.ioc.restart()         # the same channel connects again, to an IOC that grants all
    g.reconnected()


@pytest.mark.parametrize("before", [None, reopen, restart_ioc], ids=["first", "reopened", "ioc restarted"])
def test_rights_follow_the_server_while_connected(zirv, gated, before):
    if before:
        before(gated)
    assert client_rights(zirv, gated.h, RIGHTS[GATE_WRITE]) == RIGHTS[GATE_WRITE]
    for level in (GATE_READ, GATE_NONE, GATE_READ, GATE_WRITE, GATE_NONE, GATE_WRITE):
        gated.gate(level)
        assert client_rights(zirv, gated.h, RIGHTS[level]) == RIGHTS[level], level
        assert zirv.isConnected(gated.h)


def statuses_of(call):
    """The statuses call() reports: those it returns, or the code of the exception it raises."""
    try:
        return call()
    except PyZirv.ZirvException as e:
        return [e.error_code]


def overall_and_each(result):
    """[overall, each...] of a list call's (status, statuses) or (values, status, statuses)."""
    return [result[-2], *result[-1]]


# Each live read of a Gated g's channel; the statuses it reports.
READS = {
    "get": lambda z, g: [z.get(g.h)],          # the value; None when the read failed
    "getPV": lambda z, g: [z.getPV(g.h).status],
    "getCtrl": lambda z, g: [z.getCtrl(g.h).status],
    "getScalarList": lambda z, g: overall_and_each(z.getScalarList([g.h])),
    "getCompoundList": lambda z, g: overall_and_each(z.getCompoundList([g.h])),
    "getPVList": lambda z, g: (lambda r: [r[1], *(p.status for p in r[0])])(z.getPVList([g.h])),
    "getAsyn": lambda z, g: overall_and_each(z.getAsyn(g.h)),
    "getGroup": lambda z, g: overall_and_each(z.getGroup(g.gh)),
    "getPVGroup": lambda z, g: [z.getPVGroup(g.gh).groupStatus],
}


@pytest.mark.parametrize("exceptions", [False, True])
@pytest.mark.parametrize("how", list(READS))
def test_a_read_without_read_access_fails(zirv, gated, how, exceptions):
    assert zirv.set(gated.h, 5.0) == 1
    gated.gate(GATE_NONE)
    assert client_rights(zirv, gated.h, RIGHTS[GATE_NONE]) == RIGHTS[GATE_NONE]
    zirv.withExceptions(exceptions)
    failed = {None} if how == "get" and not exceptions else {ECA_NORDACCESS}
    assert set(statuses_of(lambda: READS[how](zirv, gated))) == failed
    gated.gate(GATE_READ)
    assert set(statuses_of(lambda: READS[how](zirv, gated))) == ({5.0} if how == "get" else {1})


# Each write of 7.0 to a Gated g's channel; the statuses it reports.
WRITES = {
    "set": lambda z, g: [z.set(g.h, 7.0)],
    "set text": lambda z, g: [z.set(g.h, "7")],
    "set list": lambda z, g: [z.set(g.h, [7.0])],
    "setScalarList": lambda z, g: overall_and_each(z.setScalarList([g.h], [7.0])),
    "setCompoundList": lambda z, g: overall_and_each(z.setCompoundList([g.h], [[7.0]])),
    "setGroup": lambda z, g: overall_and_each(z.setGroup(g.gh, [7.0])),
    "set with a put callback": lambda z, g: [z.setCallbackPut(g.h, lambda *a: None), z.set(g.h, 7.0)][1:],
}
# The set-and-match reports its match (here a time-out), the refused write only in its print.
MATCHES = {
    "setAndMatch": lambda z, g: z.setAndMatch(g.h, 7.0, g.h, 0.5, 0.5, False),
    "setAndMatchMany": lambda z, g: z.setAndMatchMany([g.h], [7.0], [g.h], 0.5, 0.5, False),
}


@pytest.mark.parametrize("how", list(WRITES) + list(MATCHES))
def test_a_write_without_write_access_fails(zirv, ioc, gated, how, capfd):
    assert zirv.set(gated.h, 5.0) == 1
    gated.gate(GATE_READ)
    assert client_rights(zirv, gated.h, RIGHTS[GATE_READ]) == RIGHTS[GATE_READ]
    if how in WRITES:
        assert set(statuses_of(lambda: WRITES[how](zirv, gated))) == {ECA_NOWTACCESS}
    else:
        with pytest.raises(Exception, match="Status = 1034"):
            MATCHES[how](zirv, gated)
        assert "ECA_NOWTACCESS" in capfd.readouterr().out
    assert caget(ioc.pv("GATED"))["value"] == 5.0
