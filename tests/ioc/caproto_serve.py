"""A second Channel Access server, written with caproto: serves RECORDS under a prefix.

    python3 tests/ioc/caproto_serve.py <prefix>

Prints "ZIRV_IOC READY <prefix>" once it serves, then runs until its standard input closes
or it receives SIGTERM/SIGINT, as tests/ioc/serve.py does.  The network environment comes
from the caller (tests/conftest.py): caproto listens on EPICS_CA_SERVER_PORT on the
interfaces of EPICS_CAS_INTF_ADDR_LIST (127.0.0.1).

Unlike softioc, caproto answers a read of a variable-length array with the elements it
holds now, fewer than the channel's element count, which is what these records are for.

This module only holds data at import, so tests may import the constants without starting
a server in their own process.
"""
import sys

WF_MAX = 16                       # element count of the two waveforms
WF_VALUE = [1.5, 2.5, 3.5]        # WF:VAR holds these three of its WF_MAX at start
CHAR_VALUE = b"abc"               # WF:CHAR holds these three bytes of its WF_MAX at start
STR_VALUE = "hello"
DBL_VALUE = 2.5
DBL_PREC = 3
# WF:SIZED and WF:SIZED:B hold 1.0, 2.0, ... up to their element count, which is SIZED_COUNT unless
# the server starts with SIZED_ENV set to another count: a test restarts it to change their size.
# SHAPED, a double holding DBL_VALUE, is then a text holding SHAPED_TEXT.
SIZED_ENV = "ZIRV_CAPROTO_SIZED"
SIZED_COUNT = 4
SHAPED_TEXT = "now a text"
# KINDED, an enum of KINDED_STATES, is then a double holding DBL_VALUE.
KINDED_STATES = ["off", "on"]
# An enum of KINDED_STATES, holding "on", whose name with the prefix is longer than a holder keeps.
LONG_NAMED = "ENUM:UNDER:A:NAME:LONGER:THAN:THE:FIELD:OF:A:HOLDER"


def sized_values(count):
    return [float(i) for i in range(1, count + 1)]


def _group(prefix):
    import os
    from caproto import ChannelType
    from caproto.server import PVGroup, pvproperty
    sized = int(os.environ.get(SIZED_ENV, SIZED_COUNT))

    class Records(PVGroup):
        wf = pvproperty(name="WF:VAR", value=WF_VALUE, max_length=WF_MAX, dtype=float)
        wfc = pvproperty(name="WF:CHAR", value=CHAR_VALUE, max_length=WF_MAX, dtype=ChannelType.CHAR)
        text = pvproperty(name="STR", value=STR_VALUE, dtype=ChannelType.STRING)
        dbl = pvproperty(name="DBL", value=DBL_VALUE, precision=DBL_PREC)
        wfs = pvproperty(name="WF:SIZED", value=sized_values(sized), max_length=sized, dtype=float)
        wfs2 = pvproperty(name="WF:SIZED:B", value=sized_values(sized), max_length=sized, dtype=float)
        long_named = pvproperty(name=LONG_NAMED, value=KINDED_STATES[1], enum_strings=KINDED_STATES,
                                dtype=ChannelType.ENUM)
        if sized == SIZED_COUNT:
            shaped = pvproperty(name="SHAPED", value=DBL_VALUE, precision=DBL_PREC)
            kinded = pvproperty(name="KINDED", value=KINDED_STATES[1], enum_strings=KINDED_STATES,
                                dtype=ChannelType.ENUM)
        else:
            shaped = pvproperty(name="SHAPED", value=SHAPED_TEXT, dtype=ChannelType.STRING)
            kinded = pvproperty(name="KINDED", value=DBL_VALUE, precision=DBL_PREC)

    return Records(prefix=prefix + ":")


def main(prefix):
    import os
    import signal
    import threading
    from caproto.asyncio.server import run

    group = _group(prefix)

    def announce():
        print("ZIRV_IOC READY", prefix, flush=True)

    def serve_until_stdin_closes():
        for _ in sys.stdin:
            pass
        os._exit(0)

    def quit_on_signal(signum, frame):
        os._exit(0)
    signal.signal(signal.SIGTERM, quit_on_signal)
    signal.signal(signal.SIGINT, quit_on_signal)
    threading.Thread(target=serve_until_stdin_closes, daemon=True).start()

    async def startup_hook(async_lib):
        announce()

    run(group.pvdb, interfaces=["127.0.0.1"], startup_hook=startup_hook)


if __name__ == "__main__":
    if len(sys.argv) != 2 or not sys.argv[1]:
        sys.exit("usage: caproto_serve.py <prefix>")
    main(sys.argv[1])
