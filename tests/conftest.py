"""Test-wide set-up: an isolated Channel Access network on 127.0.0.1 and the test IOC.

At import, before anything in this process creates a Channel Access context, free ports
are picked and the client environment is placed in os.environ, so libca (loaded through
PyZirv or ctypes) only ever talks to 127.0.0.1 and to our IOC.  No CA repeater is needed:
libca works without one (it only misses beacons, which the tests do not rely on), and none
is ever started, because directories holding a caRepeater program are dropped from PATH.

The session fixture `ioc` runs tests/ioc/serve.py in a subprocess under a unique prefix;
the session fixture `caproto` runs a second server, tests/ioc/caproto_serve.py, on a port of
its own that the client's address list names beside the IOC's.
"""
import atexit
import contextlib
import json
import os
import signal
import socket
import subprocess
import sys
import time
import uuid
from pathlib import Path

import pytest

# The stand-in stream peers (tests/peers: dispatcher and publisher) import by their own names.
sys.path.insert(0, str(Path(__file__).parent / "peers"))

SERVE = Path(__file__).parent / "ioc" / "serve.py"
CAPROTO_SERVE = Path(__file__).parent / "ioc" / "caproto_serve.py"
START_TIMEOUT = 60.0
STOP_TIMEOUT = 10.0
READY = "ZIRV_IOC READY"


def _free_ports(count):
    """Ports free for both TCP and UDP on 127.0.0.1 (CA and PVA servers use both)."""
    ports, held = [], []
    while len(ports) < count:
        tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        tcp.bind(("127.0.0.1", 0))
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        held += [tcp, udp]
        try:
            udp.bind(("127.0.0.1", tcp.getsockname()[1]))
        except OSError:
            continue
        ports.append(tcp.getsockname()[1])
    for s in held:          # held until all are picked, so no port is picked twice
        s.close()
    return ports


def _path_without_repeater(path):
    return os.pathsep.join(d for d in path.split(os.pathsep)
                           if d and not os.access(os.path.join(d, "caRepeater"), os.X_OK))


_ca_port, _repeater_port, _pva_port, _pva_broadcast_port, _caproto_port = _free_ports(5)
PREFIX = "ZT" + uuid.uuid4().hex[:10]

CLIENT_ENV = {
    "EPICS_CA_AUTO_ADDR_LIST": "NO",
    # The test IOC on the default port, the caproto server (fixture `caproto`) on its own.
    "EPICS_CA_ADDR_LIST": f"127.0.0.1 127.0.0.1:{_caproto_port}",
    "EPICS_CA_SERVER_PORT": str(_ca_port),
    "EPICS_CA_REPEATER_PORT": str(_repeater_port),
    "EPICS_CA_MAX_ARRAY_BYTES": "20000000",    # the 1,000,000-double waveform plus room
    "ZIRV_TEST_PREFIX": PREFIX,
}
SERVER_ENV = {
    **CLIENT_ENV,
    "EPICS_CAS_INTF_ADDR_LIST": "127.0.0.1",
    "EPICS_CAS_SERVER_PORT": str(_ca_port),
    "EPICS_CAS_BEACON_ADDR_LIST": "127.0.0.1",
    "EPICS_CAS_AUTO_BEACON_ADDR_LIST": "NO",
    "EPICS_CAS_BEACON_PORT": str(_repeater_port),
    # The IOC runs without a PVA server; should one start, it stays on 127.0.0.1 too.
    "EPICS_PVAS_INTF_ADDR_LIST": "127.0.0.1",
    "EPICS_PVA_ADDR_LIST": "127.0.0.1",
    "EPICS_PVA_AUTO_ADDR_LIST": "NO",
    "EPICS_PVAS_SERVER_PORT": str(_pva_port),
    "EPICS_PVA_SERVER_PORT": str(_pva_port),
    "EPICS_PVA_BROADCAST_PORT": str(_pva_broadcast_port),
    "EPICS_PVAS_BROADCAST_PORT": str(_pva_broadcast_port),
}
# caproto takes its search and first TCP port from EPICS_CA_SERVER_PORT.
CAPROTO_ENV = {
    **CLIENT_ENV,
    "EPICS_CA_SERVER_PORT": str(_caproto_port),
    "EPICS_CAS_SERVER_PORT": str(_caproto_port),
    "EPICS_CAS_INTF_ADDR_LIST": "127.0.0.1",
    "EPICS_CAS_BEACON_ADDR_LIST": "127.0.0.1",
    "EPICS_CAS_AUTO_BEACON_ADDR_LIST": "NO",
    "EPICS_CAS_BEACON_PORT": str(_repeater_port),
}
os.environ.update(CLIENT_ENV)
os.environ["PATH"] = _path_without_repeater(os.environ.get("PATH", ""))


def _thread_states(pid):
    """The state letter of every thread of process pid (none once it is gone)."""
    states = []
    try:
        tasks = list(Path(f"/proc/{pid}/task").iterdir())
    except FileNotFoundError:
        return states
    for task in tasks:
        try:
            states.append(task.joinpath("stat").read_text().rsplit(")", 1)[1].split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass                        # a thread that ended meanwhile
    return states


def _stopped(states):
    return all(state in "tTZX" for state in states)      # stopped, or ending


def _wait_until_stopped(pid, timeout=5.0):
    """Returns once every thread of process pid is stopped: a stop signal takes effect
    asynchronously, and a thread still running could answer one more request."""
    deadline = time.monotonic() + timeout
    while True:
        states = _thread_states(pid)
        if _stopped(states):
            return
        if time.monotonic() > deadline:
            raise RuntimeError(f"test IOC did not stop: thread states {states}")
        time.sleep(0.001)


# The IOC runs in a process group of its own, so that no continue sent to the test run's group
# (job control, or the hang-up and continue the kernel sends a group that another process's exit
# leaves without a parent while one of it is stopped; the IOC ignores the hang-up) runs it while
# it is held. In the same session where the interpreter allows it: when this process dies during
# a hold, the kernel then continues the IOC's orphaned group, and the IOC sees its stdin closed.
_OWN_GROUP = {"process_group": 0} if sys.version_info >= (3, 11) else {"start_new_session": True}


class IocProcess:
    """The test IOC as a subprocess; stop/start keep its prefix and ports.

    Called from the test thread only.  start() blocks until the IOC serves (at most
    START_TIMEOUT s) and raises RuntimeError with its log otherwise; stop() blocks until
    the process has exited (SIGTERM, then SIGKILL after STOP_TIMEOUT s).
    """

    def __init__(self, log_dir, script=SERVE, server_env=None, prefix=PREFIX):
        self.prefix = prefix
        self.env = dict(CLIENT_ENV)
        self._script = script
        self._server_env = SERVER_ENV if server_env is None else server_env
        self._log_dir = Path(log_dir)
        self._proc = None
        self._starts = 0

    def pv(self, name):
        return f"{self.prefix}:{name}"

    def pvs(self, names):
        return [self.pv(n) for n in names]

    @property
    def running(self):
        return self._proc is not None and self._proc.poll() is None

    def start(self):
        if self.running:
            return
        self._starts += 1
        self.log_path = self._log_dir / f"ioc-{self._starts}.log"
        env = {**os.environ, **self._server_env}
        with open(self.log_path, "wb") as log:
            # Our end of stdin stays open while the IOC should run; if this process dies,
            # the pipe closes and the IOC exits by itself.
            self._proc = subprocess.Popen(
                [sys.executable, "-u", str(self._script), self.prefix],
                stdin=subprocess.PIPE, stdout=log, stderr=subprocess.STDOUT, env=env, **_OWN_GROUP)
        deadline = time.monotonic() + START_TIMEOUT
        while not any(line.startswith(READY) for line in self.log().splitlines()):
            if self._proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"test IOC did not start; its log:\n{self.log()}")
            time.sleep(0.02)

    def stop(self):
        proc, self._proc = self._proc, None
        if proc is None:
            return
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        proc.stdin.close()

    def restart(self):
        self.stop()
        self.start()

    @contextlib.contextmanager
    def paused(self, resume_after=None):
        """Holds the IOC process stopped (SIGSTOP) inside the block: it answers nothing, and
        its circuits stay up.  With resume_after, a separate process lets it run again that many
        seconds into the block, so even a call that holds the interpreter lock meanwhile sees the
        late replies.  It runs again when the block ends, whatever happens."""
        pid = self._proc.pid
        os.kill(pid, signal.SIGSTOP)
        waker = None
        held = False
        try:
            _wait_until_stopped(pid)
            held = resume_after is None
            if resume_after is not None:
                waker = subprocess.Popen(["sh", "-c", f"sleep {resume_after}; kill -CONT {pid}"])
            yield self
        finally:
            # Still stopped at the end, or something else let it run meanwhile: then what the
            # block saw (and any failure of it) is no proof of anything, and this says so.
            ran = held and not _stopped(_thread_states(pid))
            if waker is not None:
                waker.kill()
                waker.wait()
            os.kill(pid, signal.SIGCONT)
            if ran:
                raise RuntimeError("the test IOC ran during its hold: something else let it continue")

    def log(self):
        return self.log_path.read_text(errors="replace")


# libca in a child process writes the records' initial values back: a number list as
# DBR_DOUBLE, a text as DBR_STRING or, for a char array, as its chars and a zero.
_RESTORE_SCRIPT = r"""
import ctypes, json, sys
import epicscorelibs.path as p
ca = ctypes.CDLL(p.get_lib("ca"))
ca.ca_pend_io.argtypes = [ctypes.c_double]
ca.ca_array_put.argtypes = [ctypes.c_long, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_void_p]
ca.ca_element_count.restype = ctypes.c_ulong
ca.ca_element_count.argtypes = [ctypes.c_void_p]
assert ca.ca_context_create(0) == 1
rows = json.loads(sys.argv[1])
chans = []
for name, _ in rows:
    ch = ctypes.c_void_p()
    assert ca.ca_create_channel(name.encode(), None, None, 0, ctypes.byref(ch)) == 1
    chans.append(ch)
assert ca.ca_pend_io(10.0) == 1, "not connected"
for ch, (name, value) in zip(chans, rows):
    if isinstance(value, list):
        buf, dbr, n = (ctypes.c_double * len(value))(*value), 6, len(value)
    elif ca.ca_element_count(ch) > 1:
        data = value.encode() + b"\0"
        buf, dbr, n = ctypes.create_string_buffer(data, len(data)), 4, len(data)
    else:
        buf, dbr, n = ctypes.create_string_buffer(value.encode(), 40), 0, 1
    assert ca.ca_array_put(dbr, n, ch, buf) == 1
assert ca.ca_pend_io(10.0) == 1
"""

_served = []        # the session's test IOC, once its fixture has started it


@pytest.fixture(scope="session")
def ioc(tmp_path_factory):
    server = IocProcess(tmp_path_factory.mktemp("ioc"))
    atexit.register(server.stop)     # also when the session ends abnormally
    try:
        server.start()
        _served.append(server)
        yield server
    finally:
        server.stop()


@pytest.fixture(scope="module", autouse=True)
def _initial_values():
    """Every test module starts with the test IOC's records at their initial values, whatever
    modules ran before it (and wrote them); a module before the IOC's start finds them so."""
    if _served and _served[0].running:
        from ioc.serve import initial_values
        rows = [(_served[0].pv(name), value) for name, value in initial_values()]
        subprocess.run([sys.executable, "-c", _RESTORE_SCRIPT, json.dumps(rows)], check=True, timeout=60)
    yield


@pytest.fixture(scope="session")
def caproto(tmp_path_factory):
    """A caproto server (tests/ioc/caproto_serve.py) beside the test IOC, on its own port."""
    server = IocProcess(tmp_path_factory.mktemp("caproto"), CAPROTO_SERVE, CAPROTO_ENV, PREFIX + "CP")
    atexit.register(server.stop)
    try:
        server.start()
        yield server
    finally:
        server.stop()


@pytest.fixture
def zirv(ioc):
    """A fresh CyZirv object for one test."""
    import PyZirv   # here, not at import: the environment above must be set before libca loads
    return PyZirv.CyZirv()


@pytest.fixture(scope="module")
def cz(ioc):
    """One CyZirv object shared by the tests of a module."""
    import PyZirv
    return PyZirv.CyZirv()


@pytest.fixture
def nobody(cz):
    """The handle of a name no server answers, in the module's shared CyZirv object."""
    from test_read import NOBODY
    return cz.checkForHandle(NOBODY)


@pytest.fixture
def dispatcher(tmp_path, monkeypatch):
    """A local stream dispatcher, named to the library by ZIRV_DISPATCHER_URL."""
    from dispatcher import Dispatcher
    d = Dispatcher(tmp_path)
    monkeypatch.setenv("ZIRV_DISPATCHER_URL", d.url)
    yield d
    d.close()


@pytest.fixture
def publisher():
    """A local stream publisher."""
    from publisher import Publisher
    p = Publisher()
    yield p
    p.close()


@pytest.fixture
def bad_call():
    """check(exc, text, f, *args, **kwargs): f(*args, **kwargs) raises exactly exc (not a
    subclass, when exc is Exception itself), with the text `text` unless text is None."""
    def check(exc, text, f, *args, **kwargs):
        with pytest.raises(exc) as e:
            f(*args, **kwargs)
        if text is not None:
            assert str(e.value) == text
        if exc is Exception:
            assert type(e.value) is Exception
    return check


@pytest.fixture
def zirv_error():
    """error(obj, f, *args): the ZirvException f(*args) raises while obj has exceptions switched
    on (switched off again afterwards, whatever happens)."""
    import PyZirv

    def error(obj, f, *args):
        obj.withExceptions(True)
        try:
            with pytest.raises(PyZirv.ZirvException) as e:
                f(*args)
        finally:
            obj.withExceptions(False)
        return e.value
    return error
