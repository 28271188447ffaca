"""Runs the C++ library tests (GoogleTest program zirv_ioc_tests) against the test IOC.

The program comes from env ZIRV_IOC_TESTS_BIN, else the newest build/*/tests/cpp/zirv_ioc_tests.
It runs with the IOC's client environment (EPICS_CA_* and ZIRV_TEST_PREFIX), in two phases:
every test but Reconnect* first, then the Reconnect* tests alone.

IOC control protocol (either phase; meant for the Reconnect* tests, which need the IOC gone
and back).  The C++ test writes one line to its stdout and flushes it:
    ZIRV_IOC STOP     the runner stops the IOC (returns once the process has exited)
    ZIRV_IOC START    the runner starts it again, same prefix and ports (returns once it serves)
then reads one line from its stdin: "ok" when done, or "error <text>" (unknown command, or
the IOC failed to start).  The line must stand alone (std::endl, not "\\n" without flush).
Whatever the phase leaves behind, the runner starts the IOC again afterwards.
"""
import os
import subprocess
import threading
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
RUN_TIMEOUT = 900.0


def _find_program():
    """Returns (path, None) or (None, why it is missing)."""
    given = os.environ.get("ZIRV_IOC_TESTS_BIN")
    if given:
        if Path(given).is_file():
            return given, None
        return None, f"ZIRV_IOC_TESTS_BIN={given} does not exist; build with -DZIRV_BUILD_TESTS=ON"
    built = sorted(ROOT.glob("build/*/tests/cpp/zirv_ioc_tests"), key=lambda p: p.stat().st_mtime)
    if built:
        return str(built[-1]), None
    return None, "zirv_ioc_tests is not built (cmake -DZIRV_BUILD_TESTS=ON, with tests/cpp/ioc/test_*.cpp)"


PROGRAM, MISSING = _find_program()
pytestmark = pytest.mark.skipif(PROGRAM is None, reason=MISSING or "")


def _obey(ioc, line):
    """Carries out one protocol command; returns the reply line."""
    command = line.removeprefix("ZIRV_IOC ").strip()
    try:
        if command == "STOP":
            ioc.stop()
        elif command == "START":
            ioc.start()
        else:
            return f"error unknown command {command!r}"
    except RuntimeError as e:
        return "error " + str(e).splitlines()[0]
    return "ok"


@pytest.mark.parametrize("gtest_filter", ["-Reconnect*", "Reconnect*"])
def test_library_against_ioc(ioc, gtest_filter):
    program = PROGRAM
    proc = subprocess.Popen([program, f"--gtest_filter={gtest_filter}", "--gtest_color=no"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            env={**os.environ, **ioc.env}, text=True, bufsize=1)
    watchdog = threading.Timer(RUN_TIMEOUT, proc.kill)
    watchdog.start()
    output = []
    try:
        for line in proc.stdout:
            output.append(line)
            if line.startswith("ZIRV_IOC "):
                reply = _obey(ioc, line)
                output.append(f"[runner] {reply}\n")
                try:
                    proc.stdin.write(reply + "\n")
                    proc.stdin.flush()
                except BrokenPipeError:     # it exited without waiting; its code tells
                    pass
        code = proc.wait()
    finally:
        watchdog.cancel()
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        try:
            proc.stdin.close()
        except BrokenPipeError:
            pass
        ioc.start()
    assert code == 0, f"{program} --gtest_filter={gtest_filter} exited with {code}:\n{''.join(output)}"
