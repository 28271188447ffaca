"""What the soak programs share: the test IOC of tests/conftest.py, bounded waits, figures, failure.

The IOC comes from the tests' own fixture code: importing tests/conftest.py picks free ports on
127.0.0.1 and puts the client environment into os.environ before libca loads; IocProcess runs
tests/ioc/serve.py. Child processes that a soak program starts inherit that environment and must
not import conftest again (they would pick other ports); they take ZIRV_TEST_PREFIX from it.

Every program exits 0 when all held, 1 on a failure (a crash, a hang, a wrong read-back or a
SystemError), and prints its figures as "figure: <name> = <value>" lines.
"""
import os
import resource
import sys
import tempfile
import time
from pathlib import Path

SOAK = Path(__file__).resolve().parent
TESTS = SOAK.parent


class SoakFailure(Exception):
    """A finding that fails the run."""


def start_ioc(many=0):
    """The test IOC, started; `many` more ao records MANY:0000 ... when given. Call once per
    process, before PyZirv is imported."""
    if many:
        os.environ["ZIRV_IOC_MANY"] = str(many)
    sys.path.insert(0, str(TESTS))
    import conftest     # sets the client environment (ports, 127.0.0.1 only) at import
    ioc = conftest.IocProcess(tempfile.mkdtemp(prefix="zirv-soak-"))
    ioc.start()
    return ioc


def pv(name):
    """The full name of a test IOC record, from the environment (parent or child)."""
    return f"{os.environ['ZIRV_TEST_PREFIX']}:{name}"


def wait_until(test, timeout, what, step=0.01):
    """Polls test() until it is true; SoakFailure naming `what` after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while not test():
        if time.monotonic() > deadline:
            raise SoakFailure(f"{what}: not within {timeout} s")
        time.sleep(step)
    return True


def rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def figure(name, value):
    print(f"figure: {name} = {value}", flush=True)


def run(main):
    """Runs main(long_form) and exits: 0 when it returns, 1 on SoakFailure or SystemError."""
    long_form = "--long" in sys.argv[1:]
    t0 = time.monotonic()
    try:
        main(long_form)
    except (SoakFailure, SystemError) as e:
        print(f"SOAK FAILED: {type(e).__name__}: {e}", flush=True)
        sys.exit(1)
    figure("seconds", f"{time.monotonic() - t0:.1f}")
    print("SOAK PASSED", flush=True)
    sys.exit(0)
