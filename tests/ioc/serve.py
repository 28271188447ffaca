"""The test IOC: serves the records of RECORDS under a prefix over Channel Access.

    python3 tests/ioc/serve.py <prefix>

Prints "ZIRV_IOC READY <prefix>" once it serves, then runs until its standard input
closes or it receives SIGTERM/SIGINT.  Closing stdin on exit of the parent means a
killed test run never leaves this process behind.  The network environment (ports,
127.0.0.1 only) comes from the caller; tests/conftest.py sets it.

This module only holds data at import, so tests may import RECORDS and the constants
without loading an IOC into their own process.
"""
import sys

# Each row: (name under the prefix, record maker, positional args, fields).
# A maker "aOut", "WaveformOut", ... is a softioc builder function (Python device support,
# accepts initial values); "records.<type>" is a plain database record with soft device
# support, used where record processing alone gives the behaviour.  "{P}" in a field
# stands for the prefix.
BIG_COUNT = 1_000_000
WF_COUNT = 10
TEXT_COUNT = 1024
SLOW_STEP = 0.5         # SLOW:RB moves this far towards SLOW:SP ...
SLOW_PERIOD = 0.05      # ... every this many seconds
MANY_ENV = "ZIRV_IOC_MANY"  # when set to n > 0: n more ao records MANY:0000 ... for the benchmarks
ENUM_LONGEST = "a state of 25 characters."    # the longest state name: 25 and a zero
STR_LONGEST = "a text of 39 characters, the longest!.."   # the longest DBR_STRING: 39 and a zero
EDGE_DOUBLES = [float("nan"), float("inf"), float("-inf"), -0.0, 1e-300, 1.5e300, 2.5, -7.25]
EDGE_CHARS = [-1, -128, 127, 0, 65]
EDGE_UCHARS = [255, 128, 127, 0, 200]
EDGE_SHORTS = [-32768, 32767, -1, 0, 300]
EDGE_LONGS = [-2147483648, 2147483647, -1, 0, 65536, 40000]
PART_VALUES = [1.5, 2.5, 3.5]   # EDGE:WF:PART holds these three of its PART_COUNT elements
PART_COUNT = 10

RECORDS = [
    ("DBL", "aOut", (), dict(
        initial_value=1.5, EGU="mm", PREC=3, DRVL=-100.0, DRVH=100.0, LOPR=-120.0, HOPR=120.0,
        HIHI=90.0, HIGH=50.0, LOW=-50.0, LOLO=-90.0,
        HHSV="MAJOR", HSV="MINOR", LSV="MINOR", LLSV="MAJOR", DESC="ZIRV test double")),
    ("LONG", "longOut", (), dict(initial_value=42, DRVL=-1000000, DRVH=1000000)),
    ("STR", "stringOut", (), dict(initial_value="hello")),
    ("MBBO", "mbbOut", ("zero", "one", "two", "three"), dict(initial_value=1)),
    ("BO", "boolOut", ("Off", "On"), dict(initial_value=0)),
    ("WF:CHAR", "WaveformOut", (), dict(initial_value=("int8", range(1, WF_COUNT + 1)))),
    ("WF:SHORT", "WaveformOut", (), dict(initial_value=("int16", range(1, WF_COUNT + 1)))),
    ("WF:LONG", "WaveformOut", (), dict(initial_value=("int32", range(1, WF_COUNT + 1)))),
    ("WF:FLOAT", "WaveformOut", (), dict(initial_value=("float32", range(1, WF_COUNT + 1)))),
    ("WF:DOUBLE", "WaveformOut", (), dict(initial_value=("float64", range(1, WF_COUNT + 1)))),
    ("WF:BIG", "WaveformOut", (), dict(initial_value=("float64", range(BIG_COUNT)))),
    # Written fast under a slow monitor (tests/test_user_monitors.py), read by nobody else.
    ("WF:FLOOD", "records.waveform", (), dict(NELM=BIG_COUNT, FTVL="DOUBLE")),
    ("TEXT", "longStringOut", (), dict(length=TEXT_COUNT, initial_value="long text")),
    # Channel Access write access is denied through the READONLY access security group.
    ("RO", "records.ao", (), dict(VAL=42.5, PREC=3, EGU="mm", PINI="YES", ASG="READONLY")),
    # RB follows SP within the processing of the put: SP forward-links RB, which reads SP.
    ("SP", "records.ao", (), dict(VAL=0.0, PREC=3, EGU="mm", FLNK="{P}:RB", PINI="YES")),
    ("RB", "records.ai", (), dict(INP="{P}:SP NPP", PREC=3, EGU="mm")),
    # SLOW:RB lags: a task moves it towards SLOW:SP by SLOW_STEP every SLOW_PERIOD.
    ("SLOW:SP", "aOut", (), dict(initial_value=0.0, PREC=3, EGU="mm")),
    ("SLOW:RB", "aIn", (), dict(initial_value=0.0, PREC=3, EGU="mm")),
    # Read only by the tests that hold the IOC stopped (late replies): no other test monitors it.
    ("LATE", "aOut", (), dict(initial_value=2.5, PREC=3)),
    # Counts up by one every 0.1 s, for monitors.
    ("COUNTER", "records.calc", (), dict(SCAN=".1 second", CALC="VAL+1", PREC=0)),
    # Values at the edges of their types, for reads compared with a second client.
    ("EDGE:MBB", "records.mbbo", (), dict(ZRST="zero", ONST="", TWST=ENUM_LONGEST, THST="three",
                                           VAL=1, PINI="YES")),
    # Its value is the number of its states: one past the last of them.
    ("EDGE:MBB:PAST", "records.mbbo", (), dict(ZRST="zero", ONST="one", VAL=2, PINI="YES")),
    ("EDGE:STR", "stringOut", (), dict(initial_value=STR_LONGEST)),
    ("EDGE:NAN", "aOut", (), dict(initial_value=float("nan"), PREC=2)),
    ("EDGE:INF", "aOut", (), dict(initial_value=float("-inf"), PREC=2)),
    ("EDGE:HUGE", "aOut", (), dict(initial_value=1.5e300, PREC=3)),
    ("EDGE:LONG", "longOut", (), dict(initial_value=-2147483648)),
    ("EDGE:WF:DOUBLE", "WaveformOut", (), dict(initial_value=("float64", EDGE_DOUBLES))),
    ("EDGE:WF:FLOAT", "WaveformOut", (), dict(initial_value=("float32", EDGE_DOUBLES))),
    ("EDGE:WF:CHAR", "WaveformOut", (), dict(initial_value=("int8", EDGE_CHARS))),
    ("EDGE:WF:UCHAR", "WaveformOut", (), dict(initial_value=("uint8", EDGE_UCHARS))),
    ("EDGE:WF:SHORT", "WaveformOut", (), dict(initial_value=("int16", EDGE_SHORTS))),
    ("EDGE:WF:LONG", "WaveformOut", (), dict(initial_value=("int32", EDGE_LONGS))),
    ("EDGE:WF:PART", "WaveformOut", (), dict(initial_value=("float64", PART_VALUES), length=PART_COUNT)),
    ("EDGE:WF:EMPTY", "records.waveform", (), dict(NELM=PART_COUNT, FTVL="DOUBLE")),
    # GATED's rights follow GATE's value while clients stay connected (the GATED group below):
    # GATE_NONE no access, GATE_READ read only, GATE_WRITE read and write.
    ("GATE", "records.longout", (), dict(VAL=2, PINI="YES")),
    ("GATED", "records.ao", (), dict(VAL=5.0, PREC=3, PINI="YES", ASG="GATED")),
]
GATE_NONE, GATE_READ, GATE_WRITE = 0, 1, 2

# Records whose initial value initial_values() leaves out: no write access, computed by the IOC,
# following another record, or too large to write back cheaply (no test writes it).
NOT_RESTORED = {"EDGE:MBB:PAST", "RO", "COUNTER", "RB", "SLOW:RB", "WF:BIG", "WF:FLOOD", "EDGE:WF:EMPTY",
                "GATED"}


def many_precision(i):
    """The PREC of record MANY:<i>: each its own, never 0, so a client tells it from none."""
    return 1 + i % 8


def many_units(i):
    """The EGU of record MANY:<i>."""
    return f"u{i % 97}"


def initial_values():
    """[(name, values)] for every record of RECORDS a test may write, with the value it starts
    with: a list of numbers, or a str (one text; a longStringOut's text goes as its chars)."""
    out = []
    for name, maker, args, fields in RECORDS:
        if name in NOT_RESTORED:
            continue
        value = fields.get("initial_value", fields.get("VAL"))
        if isinstance(value, tuple):
            value = [float(v) for v in value[1]]
        elif not isinstance(value, str):
            value = [float(value)]
        out.append((name, value))
    return out


# Granted to every client unless a record names another group.  GATED reads its input A from
# GATE through the IOC's own Channel Access client; WRITE grants READ as well.  "{P}" stands
# for the prefix.
ACCESS_RULES = """
ASG(DEFAULT) {
    RULE(1, READ)
    RULE(1, WRITE)
}
ASG(READONLY) {
    RULE(1, READ)
}
ASG(GATED) {
    INPA("{P}:GATE")
    RULE(1, READ) { CALC("A>=1") }
    RULE(1, WRITE) { CALC("A>=2") }
}
"""


def _build(prefix):
    """Creates every record of RECORDS; returns them by name."""
    import os
    import numpy
    from softioc import builder

    builder.SetDeviceName(prefix)
    made = {}
    for name, maker, args, fields in RECORDS:
        fields = {k: v.replace("{P}", prefix) if isinstance(v, str) else v
                  for k, v in fields.items()}
        if isinstance(fields.get("initial_value"), tuple):
            dtype, values = fields["initial_value"]
            fields["initial_value"] = numpy.array(values, dtype=dtype)
        if maker.startswith("records."):
            made[name] = getattr(builder.records, maker.split(".", 1)[1])(name, **fields)
        else:
            made[name] = getattr(builder, maker)(name, *args, **fields)
    for i in range(int(os.environ.get(MANY_ENV, "0"))):
        builder.records.ao(f"MANY:{i:04d}", VAL=float(i), PREC=many_precision(i), EGU=many_units(i))
    return made


async def _follow_slowly(sp, rb):
    """Runs on the dispatcher's event loop: moves rb one step towards sp per period."""
    import asyncio
    import math
    while True:
        await asyncio.sleep(SLOW_PERIOD)
        target, now = sp.get(), rb.get()
        if abs(target - now) <= SLOW_STEP:
            if now != target:
                rb.set(target)      # lands exactly, so readers can compare for equality
        else:
            rb.set(now + math.copysign(SLOW_STEP, target - now))


def main(prefix):
    import asyncio
    import os
    import signal
    import tempfile
    from epicscorelibs.ioc import dbCore
    from softioc import asyncio_dispatcher, builder, softioc

    made = _build(prefix)
    dispatcher = asyncio_dispatcher.AsyncioDispatcher()
    builder.LoadDatabase()

    with tempfile.NamedTemporaryFile("w", suffix=".acf", delete=False) as acf:
        acf.write(ACCESS_RULES.replace("{P}", prefix))
    try:
        dbCore.asSetFilename(acf.name.encode())
        softioc.iocInit(dispatcher, enable_pva=False)   # iocInit reads the access file
    finally:
        os.unlink(acf.name)
    asyncio.run_coroutine_threadsafe(_follow_slowly(made["SLOW:SP"], made["SLOW:RB"]),
                                     dispatcher.loop)

    def quit_on_signal(signum, frame):
        raise SystemExit(0)
    signal.signal(signal.SIGTERM, quit_on_signal)
    signal.signal(signal.SIGINT, quit_on_signal)

    print("ZIRV_IOC READY", prefix, flush=True)
    try:
        for _ in sys.stdin:       # serve until the parent closes our stdin
            pass
    except SystemExit:
        pass
    sys.stdout.flush()
    # Skips interpreter and IOC teardown: nothing is left to save, and exit must be prompt
    # so that a restart finds the ports free.
    os._exit(0)


if __name__ == "__main__":
    if len(sys.argv) != 2 or not sys.argv[1]:
        sys.exit("usage: serve.py <prefix>")
    main(sys.argv[1])
