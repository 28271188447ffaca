"""A short tour of PyZirv against a local demo IOC on the loopback interface.

The demo starts the project's test IOC (tests/ioc/serve.py) on private ports of 127.0.0.1, points
Channel Access at it, and then opens, reads, writes and watches a few of its channels.
"""
import os
import socket
import subprocess
import sys
import time
from pathlib import Path

SERVE = Path(__file__).resolve().parent.parent / "tests" / "ioc" / "serve.py"
PREFIX = "DEMO%d" % os.getpid()


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_ioc():
    port, beacon = free_port(), free_port()
    client = {"EPICS_CA_AUTO_ADDR_LIST": "NO", "EPICS_CA_ADDR_LIST": "127.0.0.1",
              "EPICS_CA_SERVER_PORT": str(port), "EPICS_CA_REPEATER_PORT": str(beacon),
              "EPICS_CA_MAX_ARRAY_BYTES": "20000000"}
    server = dict(client, EPICS_CAS_INTF_ADDR_LIST="127.0.0.1", EPICS_CAS_SERVER_PORT=str(port),
                  EPICS_CAS_BEACON_ADDR_LIST="127.0.0.1", EPICS_CAS_AUTO_BEACON_ADDR_LIST="NO",
                  EPICS_CAS_BEACON_PORT=str(beacon), EPICS_PVAS_INTF_ADDR_LIST="127.0.0.1",
                  EPICS_PVA_ADDR_LIST="127.0.0.1", EPICS_PVA_AUTO_ADDR_LIST="NO")
    os.environ.update(client)       # before the first CyZirv creates the Channel Access context
    ioc = subprocess.Popen([sys.executable, str(SERVE), PREFIX], env=dict(os.environ, **server),
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    for line in ioc.stdout:
        if line.startswith("ZIRV_IOC READY"):
            return ioc
    raise SystemExit("the demo IOC did not start")


def main():
    ioc = start_ioc()
    try:
        import PyZirv
        print("PyZirv loaded from", PyZirv.__file__)
        tour(PyZirv)
    finally:
        ioc.stdin.close()
        ioc.wait(10)


def tour(PyZirv):
    if not hasattr(PyZirv, "CyZirv"):
        print("IZIRV_NORMAL =", PyZirv.CyZi().IZIRV_NORMAL)
        return
    c = PyZirv.CyZirv()
    pv = PREFIX + ":DBL"
    h = c.open(pv)
    print("opened", pv, "as handle", h)
    print("get:", c.get(h), " as int:", c.get(h, dt="int"))
    ctrl = c.getCtrl(h)
    print("units:", ctrl.units, " precision:", ctrl.precision)
    print("waveform:", c.getArray(PREFIX + ":WF:DOUBLE", art="numpy"))
    if hasattr(c, "set"):
        c.set(h, 7.25)
        print("after set(7.25):", c.get(h))
    if hasattr(c, "monitorStart"):
        seen = []
        monid = c.monitorStart(PREFIX + ":COUNTER", cb=lambda handle: seen.append(c.getCache(handle)))
        time.sleep(0.6)
        c.monitorStop(PREFIX + ":COUNTER", monid)
        print("monitor saw counter values:", seen)
    if hasattr(c, "setAndMatch"):
        sp, rb = c.open(PREFIX + ":SLOW:SP"), c.open(PREFIX + ":SLOW:RB")
        status = c.setAndMatch(sp, 3.0, rb, 0.01, 5.0, False)
        print("setAndMatch(SLOW:SP=3.0, SLOW:RB within 0.01) ->", status, " readback:", c.get(rb))
    c.terminate()


if __name__ == "__main__":
    main()
