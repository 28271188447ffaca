"""Values at the edges of their types, read by every read method that asks the server for a
type, against pyepics in a child process (tests/oracle.py) reading the same records: NaN and
the infinities, doubles beyond a float, the longest text and the longest enum state, an enum
state with no name, the extreme integers, char bytes above 127, and arrays that hold fewer
elements than their count or none.  The records are the EDGE:... ones of tests/ioc/serve.py.
"""
import json

import pytest

from oracle import caget_many

ENUM, CHAR = 3, 4
CODES = {"str": 0, "short": 1, "float32": 2, "ushort": 3, "uchar": 4, "int": 5, "float": 6}
NUMBERS = ["native", "str", "short", "float32", "ushort", "uchar", "int", "float"]
# record, the type words it is read with (a text is no number: the server refuses those reads)
RECORDS = [
    ("EDGE:MBB", NUMBERS), ("EDGE:STR", ["native", "str"]), ("EDGE:NAN", NUMBERS),
    ("EDGE:INF", NUMBERS), ("EDGE:HUGE", NUMBERS), ("EDGE:LONG", NUMBERS),
    ("EDGE:WF:DOUBLE", NUMBERS), ("EDGE:WF:FLOAT", NUMBERS), ("EDGE:WF:CHAR", NUMBERS),
    ("EDGE:WF:UCHAR", NUMBERS), ("EDGE:WF:SHORT", NUMBERS), ("EDGE:WF:LONG", NUMBERS),
    ("EDGE:WF:PART", NUMBERS), ("EDGE:WF:EMPTY", NUMBERS),
]


def code(dt, native):
    return native if dt == "native" else CODES[dt]


def list_type(dt, native):
    """The DBR type getList asks for: an enum's code 3 reads its state texts."""
    c = code(dt, native)
    return 0 if c == ENUM and native == ENUM else c


def array_type(dt, native):
    """The DBR type getArray asks for: texts for 0 and 3, 16-bit integers for 1 and 4."""
    return {0: 0, 1: 1, 2: 2, 3: 0, 4: 1, 5: 5, 6: 6}[code(dt, native)]


def scalar_type(dt, native):
    """The DBR type of get and getScalarList: texts, 32-bit integers or doubles."""
    c = code(dt, native)
    if c == ENUM:
        return 0 if native == ENUM else 5
    return {0: 0, 1: 5, 2: 6, 4: 5, 5: 5, 6: 6}[c]


@pytest.fixture(scope="module")
def served(ioc):
    """{(record, DBR type): the whole array pyepics reads}, with the channels' native types and counts."""
    facts = {r: (row["ftype"], row["count"]) for (r, _), row in
             zip(RECORDS, caget_many([(ioc.pv(r), None, None) for r, _ in RECORDS]))}
    wanted = sorted({(r, t) for r, dts in RECORDS for dt in dts
                     for t in (list_type(dt, facts[r][0]), array_type(dt, facts[r][0]),
                               scalar_type(dt, facts[r][0]))})
    rows = caget_many([(ioc.pv(r), t, facts[r][1]) for r, t in wanted])
    values = {}
    for key, row in zip(wanted, rows):
        assert row["error"] is None, (key, row)
        values[key] = row["value"] if isinstance(row["value"], list) else [row["value"]]
    return facts, values


def same(got):
    """A form that compares NaN equal to NaN, -0.0 unequal to 0.0 and an int unequal to a float."""
    return json.dumps(got)


def as_list(a):
    return a.tolist() if hasattr(a, "tolist") else list(a)


@pytest.mark.parametrize("record, dt", [(r, dt) for r, dts in RECORDS for dt in dts])
def test_reads_give_what_a_second_client_reads(zirv, ioc, served, record, dt):
    facts, values = served
    native, count = facts[record]
    h = zirv.checkForHandle(ioc.pv(record))
    whole = values[(record, list_type(dt, native))]
    first = values[(record, scalar_type(dt, native))][0]
    array = values[(record, array_type(dt, native))]
    if dt == "uchar":                              # the 16-bit integers' low bytes, unsigned
        array = [v & 0xFF for v in array]
    expected = {"getList": whole, "getArray": array}
    got = {"getList": zirv.getList(h, dt), "getArray": as_list(zirv.getArray(h, dt))}
    if not (dt == "str" and native == CHAR):       # a char waveform read as "str" is its text
        expected.update(get=first, getCache=first)
        got.update(get=zirv.get(h, dt), getCache=zirv.getCache(h, dt))
    if dt in ("str", "int", "float"):
        expected["getScalarList"] = [first]
        got["getScalarList"] = zirv.getScalarList([h], dt)[0]
    if dt in ("native", "str"):                    # records read by the channel's own type
        expected["getPV"] = whole
        got["getPV"] = zirv.getPV(h, dt).value
    if dt == "native":
        expected.update(getPVList=[whole] if count > 1 else whole,
                        getCompoundList=[whole if count > 1 else whole[0]])
        got.update(getPVList=zirv.getPVList([h])[0][0].value, getCompoundList=zirv.getCompoundList([h])[0])
    assert same(got) == same(expected)


@pytest.mark.parametrize("record", ["EDGE:NAN", "EDGE:INF", "EDGE:HUGE", "EDGE:WF:DOUBLE", "EDGE:WF:FLOAT"])
def test_numbers_taken_from_the_cache_as_text_read_as_the_servers_text(zirv, ioc, served, record):
    """Numbers with a fraction read into the cache and then taken from it as text read as the
    server gives them as text, in the channel's display precision."""
    _, values = served
    texts = values[(record, 0)]
    h = zirv.checkForHandle(ioc.pv(record))
    zirv.getArray(h)                               # the whole array, as numbers
    assert list(zirv.getArrayCache(h, "str")) == texts
    zirv.get(h)                                    # its first element, as a number
    assert zirv.getCache(h, "str") == texts[0]
    assert zirv.getScalarList([h], "str", True)[0] == [texts[0]]
