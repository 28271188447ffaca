"""The edges of a Python process: its exit while another thread is inside a call, and a forked
child. Each case runs in a child interpreter of its own against the test IOC, bounded in time;
the interpreter inherits this one's environment (under the sanitizers, their runtime too)."""
import os
import subprocess
import sys
import time

import pytest

RUNS = 3            # of each exit case: the fault it guards against shows in any run
CHILD_TIMEOUT = 60  # seconds for a child interpreter to start, do its part and end


def child_env():
    return {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}


def start_child(script, *args):
    return subprocess.Popen([sys.executable, "-c", script, *args], env=child_env(),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def wait_for_line(proc, line, timeout=CHILD_TIMEOUT):
    """Reads the child's standard output until `line` has come, at most `timeout` seconds."""
    import select
    seen, deadline = b"", time.monotonic() + timeout
    fd = proc.stdout.fileno()
    while line.encode() + b"\n" not in seen:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            proc.kill()
            pytest.fail(f"child did not print {line!r}: {seen!r}")
        chunk = os.read(fd, 4096)
        if not chunk:
            pytest.fail(f"child ended before printing {line!r}: {seen!r}, {proc.stderr.read()!r}")
        seen += chunk


def finish(proc, stdin=b""):
    """The child's exit code, standard output and standard error once it has ended (killed after
    the timeout)."""
    try:
        out, err = proc.communicate(stdin, timeout=CHILD_TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        pytest.fail("child did not end")
    return proc.returncode, out.decode(errors="replace"), err.decode(errors="replace")


# ---- Exit while another thread is inside a call ------------------------------------------------

# "argument": the thread is inside a call in Python code of its own (an argument's __int__), which
# the interpreter ends when it takes its lock back during finalisation.
LOOPING = r"""
import sys, threading, time, PyZirv
z = PyZirv.CyZirv()
h = z.open(sys.argv[1])
z.get(h)
class SlowMask:
    def __int__(self):
        time.sleep(0.01)
        return 1
def loop():
    while True:
        if sys.argv[2] == "get":
            z.get(h)
        else:
            mask = SlowMask() if sys.argv[2] == "argument" else 1
            z.monitorStart(h, lambda handle, pv, data: None, mask=mask)
            z.monitorStop(h)
threading.Thread(target=loop, daemon=True).start()
time.sleep(0.3)
"""


@pytest.mark.parametrize("run", range(RUNS))
@pytest.mark.parametrize("loop", ["get", "monitor", "argument"])
def test_exit_with_a_daemon_thread_in_calls(ioc, loop, run):
    code, _, err = finish(start_child(LOOPING, ioc.pv("COUNTER"), loop))
    assert (code, err) == (0, "")


BLOCKED = r"""
import sys, threading, time, PyZirv
z = PyZirv.CyZirv()
h = z.open(sys.argv[1])
z.get(h)
print("connected", flush=True)
sys.stdin.readline()  # the IOC is paused meanwhile
inside = threading.Event()
def blocked():
    inside.set()
    z.get(h)
threading.Thread(target=blocked, daemon=True).start()
inside.wait()
time.sleep(0.3)
"""


@pytest.mark.parametrize("run", range(RUNS))
def test_exit_with_a_daemon_thread_blocked_in_a_get(ioc, run):
    """The get waits for a paused IOC when the main thread ends; the exit's own end of the context
    wakes it. The IOC runs again a second in (an end of the context waits for its circuit)."""
    proc = start_child(BLOCKED, ioc.pv("DBL"))
    wait_for_line(proc, "connected")
    with ioc.paused(resume_after=1.0):
        code, _, err = finish(proc, b"go\n")
    assert (code, err) == (0, "")


# The process ends while the connection handler of a channel coming up is at its work (the test
# build's pause holds it there): the exit's end of the context waits for it, and no handler calls
# into the context once it is ending.
EXIT_UNDER_A_HANDLER = r"""
import sys, PyZirv
z = PyZirv.CyZirv()
PyZirv._test_pause_connections(300)
z.openPrepare()
z.open(sys.argv[1])
z.openNowAndWait(0.01)  # sends, and ends well before the handler does
print("exiting", flush=True)
"""


@pytest.mark.parametrize("run", range(RUNS))
def test_exit_while_a_connection_handler_works(ioc, run):
    code, out, err = finish(start_child(EXIT_UNDER_A_HANDLER, ioc.pv("DBL")))
    assert (code, out.splitlines()[-1:], err) == (0, ["exiting"], "")


# ---- A forked child ------------------------------------------------------------------------------

# The parent's part once it has forked: the child must be gone within `limit` seconds, then the
# parent reads on.
PARENT_READS_ON = r"""
deadline = time.monotonic() + limit
while not os.waitpid(pid, os.WNOHANG)[0]:
    if time.monotonic() > deadline:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        sys.exit(f"child still there after {limit} s")
    time.sleep(0.01)
assert z.get(h) is not None
print("parent read again", flush=True)
"""

FORKING = r"""
import os, sys, time, warnings, PyZirv
warnings.simplefilter("ignore", DeprecationWarning)  # later Pythons warn of forking with threads
z = PyZirv.CyZirv()
h = z.open(sys.argv[1])
if sys.argv[2] == "monitor":
    events = []
    z.monitorStart(h, lambda handle, pv, data: events.append(data))
    deadline = time.monotonic() + 10
    while len(events) < 3 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert len(events) >= 3, "no monitor events"
assert z.get(h) is not None
pid = os.fork()
if pid == 0:
    z.withExceptions(True)
    for read in (z.get, z.getCache):
        try:
            read(h)
            print("child read succeeded", flush=True)
        except PyZirv.ZirvException as e:
            print("child read", e.error_code, flush=True)
    sys.exit(0)
limit = 2.0
""" + PARENT_READS_ON


@pytest.mark.parametrize("monitor", ["none", "monitor"])
def test_forked_child_exits_at_once_and_parent_reads_on(ioc, monitor):
    code, out, err = finish(start_child(FORKING, ioc.pv("COUNTER"), monitor))
    assert code == 0, err
    lines = [ln for ln in out.splitlines() if ln.startswith(("child", "parent"))]
    assert lines == ["child read 1006", "child read 1006", "parent read again"]


# ---- Reads in a forked child ------------------------------------------------------------------

# Each read a forked child makes, as an expression of the child script below, and whether it runs
# with exceptions: the statuses it reports (a raised ZirvException: its code) must all be 1006,
# the child having no context. FACTS answer from the record as the fork left it.
CHILD_READS = {
    "get": ("z.get(h)", True),
    "getCache": ("z.getCache(h)", True),
    "getArray": ("z.getArray(hw)", True),
    "getArrayCache": ("z.getArrayCache(hw)", True),
    "getList": ("z.getList(hw)", True),
    "getWFAsString": ("z.getWFAsString(hw)", True),
    "caget": ("z.caget(pv)", True),
    "getPV": ("z.getPV(h)", True),
    "getPVCache": ("z.getPVCache(h)", True),
    "getCtrl": ("z.getCtrl(h)", True),
    "getCtrlCache": ("z.getCtrlCache(h)", True),
    "getScalarList": ("z.getScalarList([h, hw])[1:]", False),
    "getCompoundList": ("z.getCompoundList([h, hw])[1:]", False),
    "getPVList": ("records(*z.getPVList([h, hw]))", False),
    "getGroup": ("z.getGroup(gh)[1:]", False),
    "getGroupCache": ("z.getGroupCache(gh)[1:]", False),
    "getPVGroup": ("group(z.getPVGroup(gh))", False),
    "getPVGroupCache": ("group(z.getPVGroupCache(gh))", False),
    "getNonBlocking": ("z.getNonBlocking(h)", False),
    "getAsyn": ("z.getAsyn([h])", False),
    "waitForGetEvent": ("z.waitForGetEvent(h)", False),
    "waitForBundledEvents": ("z.waitForBundledEvents([h])", False),
}
FACTS = {
    "isConnected": ("z.isConnected(h)", False),
    "getChannelInfo": ("z.getChannelInfo(h)", False),
}

READING_CHILD = r"""
import json, os, sys, time, uuid, warnings, PyZirv
warnings.simplefilter("ignore", DeprecationWarning)  # later Pythons warn of forking with threads
pv, wf, rows = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
z = PyZirv.CyZirv()
h, hw = z.open(pv), z.open(wf)
name = "fork_" + uuid.uuid4().hex[:8]
z.groupDefine(name, [pv, wf])
gh = z.groupOpen(name)
assert z.getGroup(gh)[1] == 1 and z.getPV(h).status == 1 and z.getCtrl(h).status == 1  # caches full

def codes(x):
    return [c for i in x for c in codes(i)] if isinstance(x, (list, tuple)) else [x]

def records(holders, status):
    return [status] + [d.status for d in holders]

def group(g):
    return [g.groupStatus] + [d.status for d in g.pvdata]

PyZirv._test_hold_table_lock(300)  # a thread of this process holds the table's lock at the fork
pid = os.fork()
if pid == 0:
    for row, (expression, raises) in rows.items():
        z.withExceptions(raises)
        try:
            got = eval(expression)
        except PyZirv.ZirvException as e:
            got = e.error_code
        answered = isinstance(got, (bool, PyZirv.channelInfo))  # a fact query's answer
        print("READ", row, json.dumps("answered" if answered else codes(got)), flush=True)
    sys.exit(0)
limit = 10.0
""" + PARENT_READS_ON


@pytest.fixture(scope="module")
def child_reads(ioc):
    """{read: what it gave in a forked child}, from one child forked while another thread held
    the channel table's lock (the fork waits for it; the child finds it free)."""
    import json
    rows = {**CHILD_READS, **FACTS}
    code, out, err = finish(start_child(READING_CHILD, ioc.pv("DBL"), ioc.pv("WF:DOUBLE"), json.dumps(rows)))
    assert code == 0, err
    lines = out.splitlines()
    assert lines[-1] == "parent read again", out
    rows = [line.split(" ", 2)[1:] for line in lines if line.startswith("READ ")]
    return {row: json.loads(got) for row, got in rows}


@pytest.mark.parametrize("read", CHILD_READS)
def test_a_read_in_a_forked_child_reports_no_context(child_reads, read):
    assert read in child_reads, "the child ended before this read"
    assert child_reads[read] and set(child_reads[read]) == {1006}, child_reads[read]


@pytest.mark.parametrize("fact", FACTS)
def test_a_fact_query_in_a_forked_child_answers(child_reads, fact):
    assert child_reads.get(fact) == "answered", "the child ended before this query"


# ---- The library's other tables in a forked child ---------------------------------------------

# A child forked while another thread of the parent was inside the group, collection or widget
# table or the holder pool: it uses each of them and ends, the parent waiting 3 seconds for it.
# "held": a thread holds those tables' locks at each fork (the fork waits for it); "hammered": a
# thread of its own (another CyZirv object) loops through group reads and the pool with the
# interpreter lock released while the main thread forks, so a fork also finds it waiting to take
# the interpreter lock back, which the child's exit must not wait for; "shared": the same thread
# on the child's own object, whose facade lock it holds at most forks.
TABLES_CHILD = r"""
import os, sys, threading, time, uuid, warnings, PyZirv
warnings.simplefilter("ignore", DeprecationWarning)  # later Pythons warn of forking with threads
pv, wf, way, forks = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
z = PyZirv.CyZirv()
h, hw = z.open(pv), z.open(wf)
tag = uuid.uuid4().hex[:8]
z.groupDefine("fork_g_" + tag, [pv, wf])
gh = z.groupOpen("fork_g_" + tag)
widget = object()

def child(run):
    name = f"fork_{tag}_{run}"
    z.groupDefine(name, [pv, wf])
    assert z.isGroup(name) and name in z.groupList()
    z.collectionDefine(name, [pv])
    assert name in z.collectionList()
    assert z.addWidget(h, widget) == 1 and widget in z.getWidgets(h)
    z.getPVList([h, hw])
    z.getPVGroup(gh)
    print("child", run, flush=True)

stop = threading.Event()
def hammer():
    z2 = z if way == "shared" else PyZirv.CyZirv()
    while not stop.is_set():
        z2.getPVGroup(gh)
        z2.getPVList([h, hw])
        z2.groupList()
if way in ("hammered", "shared"):
    threading.Thread(target=hammer, daemon=True).start()
    time.sleep(0.2)
for run in range(forks):
    if way == "held":
        PyZirv._test_hold_other_table_locks(100)
    pid = os.fork()
    if pid == 0:
        child(run)
        sys.exit(0)
    deadline = time.monotonic() + 3.0
    while not (ended := os.waitpid(pid, os.WNOHANG))[0]:
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            sys.exit(f"child {run} still there after 3 s")
        time.sleep(0.005)
    if ended[1]:
        sys.exit(f"child {run} ended with {ended[1]:#x}")
stop.set()
print("parent forked", forks, flush=True)
"""


@pytest.mark.parametrize("way,forks", [("held", 3), ("hammered", 40), ("shared", 20)])
def test_a_forked_child_uses_the_group_collection_and_pool_tables(ioc, way, forks):
    code, out, err = finish(start_child(TABLES_CHILD, ioc.pv("DBL"), ioc.pv("WF:DOUBLE"), way, str(forks)))
    assert code == 0, err
    lines = [ln for ln in out.splitlines() if ln.startswith(("child", "parent"))]
    assert lines == [f"child {run}" for run in range(forks)] + [f"parent forked {forks}"]
