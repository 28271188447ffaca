"""A second Channel Access client for the tests: pyepics, run in a child process.

What it reads is what any other client of the same server sees, so a test compares PyZirv's
result with it instead of with a value written into the test.  The child uses the client
environment of tests/conftest.py (127.0.0.1, the private ports), inherited from os.environ.
"""
import json
import subprocess
import sys

TIMEOUT = 30.0

# Reads each (name, ftype, count) of the JSON list in argv[1]; prints one JSON list of results.
_READ = r"""
import json, sys
from epics import ca
out = []
for name, ftype, count in json.loads(sys.argv[1]):
    ch = ca.create_channel(name, connect=False, auto_cb=False)
    if not ca.connect_channel(ch, timeout=5.0):
        sys.exit("not connected: " + name)
    error = None
    try:
        value = ca.get(ch, ftype=ftype, count=count, as_numpy=False, timeout=5.0)
    except Exception as e:          # the server refused the read (pyepics raises its status)
        value, error = None, str(e)
    if isinstance(value, bytes):
        value = value.decode("latin-1")
    elif not isinstance(value, (str, int, float, type(None))):
        value = list(value)
    out.append({"value": value, "error": error, "ftype": ca.field_type(ch), "count": ca.element_count(ch)})
print(json.dumps(out))
"""


def caget_many(requests):
    """pyepics' reads of [(pv, ftype, count)], in one child process: a list of the dicts that
    caget returns, in the order of requests."""
    done = subprocess.run([sys.executable, "-c", _READ, json.dumps(list(requests))],
                          check=True, capture_output=True, text=True, timeout=TIMEOUT)
    return json.loads(done.stdout.strip().splitlines()[-1])


def caget(pv, ftype=None, count=None):
    """pyepics' read of pv as the DBR type ftype (None: the native type), count elements (None:
    what the server sends).  A dict: value (str, int, float, list, or None when the read failed),
    error (None, or pyepics' text of the failure), ftype and count (the channel's native type and
    element count)."""
    return caget_many([(pv, ftype, count)])[0]


# Writes each (name, value) of the JSON list in argv[1], waiting for each write to complete.
_WRITE = r"""
import json, sys
from epics import caput
for name, value in json.loads(sys.argv[1]):
    if caput(name, value, wait=True, timeout=5.0) != 1:
        sys.exit("not written: " + name)
"""


def caput_many(writes):
    """pyepics' writes of [(pv, value)] in order, in one child process; each waited for."""
    subprocess.run([sys.executable, "-c", _WRITE, json.dumps(list(writes))],
                   check=True, capture_output=True, text=True, timeout=TIMEOUT)
