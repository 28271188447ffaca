"""What every connection asks for besides itself (the record type name, units and precision) for
large lists: it arrives for every channel, however many connect together and whatever becomes of
some of them meanwhile.

Each test runs a client process of its own against a test IOC of its own, on ports of their own,
which serves the many records MANY:0000 ... (each with a precision and units of its own): the
session's IOC has none of them."""
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest
from test_module_import import needs_test_build

TESTS = Path(__file__).parent

# The client process: starts the IOC (argv[1] records), opens them all in one list with at most
# argv[2] extras out at a time (0: the library's window) and, by argv[3]:
#   all:     waits (at most 30 s) until every channel's extras have come;
#   cleared: with the IOC held stopped while extras are out, closes every channel still waiting
#            for its extras but the list's last argv[4], then lets the IOC run and waits for those;
#   down:    ends the IOC while extras are out (its channels go down) and starts it again, then
#            waits for every channel's extras after the reconnections.
# Prints {"missing": [names whose extras did not come], "waited": the channels waited for,
# "closed": the channels it closed}.
CLIENT = r"""
import json, os, sys, time
sys.path.insert(0, sys.argv[5])
import conftest
from ioc.serve import MANY_ENV, many_precision, many_units
import tempfile

n, window, how, keep = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
os.environ[MANY_ENV] = str(n)
WAIT = 30.0


def known(z, h, i):
    return (z.getChannelInfo(h).className == "ao" and z.getPrecision(h) == many_precision(i)
            and z.getUnits(h) == many_units(i))


def missing(z, handles, places):
    deadline = time.monotonic() + WAIT
    left = list(places)
    while left and time.monotonic() < deadline:
        left = [i for i in left if not known(z, handles[i], i)]
        if left:
            time.sleep(0.05)
    return left


with tempfile.TemporaryDirectory() as tmp:
    ioc = conftest.IocProcess(tmp)
    ioc.start()
    try:
        import PyZirv
        z = PyZirv.CyZirv()
        PyZirv._test_extras_window(window)
        z.open(ioc.pv("DBL"))                      # the circuit is up before the list opens
        names = [ioc.pv(f"MANY:{i:04d}") for i in range(n)]
        handles = z.open(names)
        closed = []
        if how == "cleared":
            with ioc.paused():
                waiting = [i for i in range(n) if not known(z, handles[i], i)]
                closed = [i for i in waiting if i < n - keep]
                z.closeHandles([handles[i] for i in closed])
        elif how == "down":
            ioc.stop()
            ioc.start()
        places = [i for i in range(n) if i not in set(closed)]
        left = missing(z, handles, places)
        print(json.dumps({"missing": [names[i] for i in left[:10]], "waited": len(places), "closed": len(closed)}))
    finally:
        ioc.stop()
"""


def run_client(n, window, how, keep=0):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", CLIENT, str(n), str(window), how, str(keep), str(TESTS)],
                         env=env, capture_output=True, text=True, timeout=240)
    assert out.returncode == 0, out.stderr[-3000:]
    return json.loads(out.stdout.strip().splitlines()[-1])


@needs_test_build("_test_extras_window")
def test_a_large_lists_extras_all_arrive():
    # 5,000 channels connect in one burst: their extras go out a window at a time, each window
    # sent as the one before is answered, until every channel has them.
    got = run_client(5000, 0, "all")
    assert got == {"missing": [], "waited": 5000, "closed": 0}


@needs_test_build("_test_extras_window")
@pytest.mark.parametrize("how", ["cleared", "down"])
def test_channels_gone_while_their_extras_are_out_leave_the_window(how):
    # A window of one channel's extras: while the IOC is held stopped, one channel's are out and
    # the rest wait. Those out never come back for a cleared channel (libca drops them), nor count
    # for one that goes down; the others' extras come all the same.
    got = run_client(1500, 2, how, keep=300)
    assert got["missing"] == []
    if how == "cleared":
        assert got["closed"] > 0 and got["waited"] + got["closed"] == 1500
