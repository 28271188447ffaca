"""Names handed to the library: a zero byte inside is refused wherever a name is taken.

The library takes names zero-terminated, so "X:DBL\\0junk" would otherwise reach X:DBL.
Also here: byte buffers are no handle lists.
"""
import pytest

NUL = "embedded null character"


def nul_name(ioc, name="DBL"):
    return ioc.pv(name) + "\x00junk"


# Each entry: a call given the object and a name whose text holds a zero byte.
NAME_CALLS = [
    ("get", lambda z, n: z.get(n)),
    ("set", lambda z, n: z.set(n, 7.25)),
    ("open", lambda z, n: z.open(n)),
    ("open bytes", lambda z, n: z.open(n.encode())),
    ("open list", lambda z, n: z.open([n])),
    ("close", lambda z, n: z.close(n)),
    ("checkForHandle", lambda z, n: z.checkForHandle(n)),
    ("checkForHandle no force", lambda z, n: z.checkForHandle(n, False)),
    ("checkForHandleList", lambda z, n: z.checkForHandleList([n])),
    ("checkForHandleList bytes", lambda z, n: z.checkForHandleList([n.encode()])),
    ("getPVList", lambda z, n: z.getPVList([n])),
    ("getHandleFromPV", lambda z, n: z.getHandleFromPV(n)),
    ("getChannelList", lambda z, n: z.getChannelList([n])),
    ("getContext", lambda z, n: z.getContext(n)),
    ("attachContext", lambda z, n: z.attachContext(n)),
    ("monitorStart", lambda z, n: z.monitorStart(n)),
    ("groupDefine member", lambda z, n: z.groupDefine("ZIRV:NAMES:G", [n])),
    ("groupDefine name", lambda z, n: z.groupDefine(n, ["X"])),
    ("groupOpen", lambda z, n: z.groupOpen(n)),
    ("checkForGroupHandle", lambda z, n: z.checkForGroupHandle(n)),
    ("isGroup", lambda z, n: z.isGroup(n)),
    ("getHandlesFromWithinGroup", lambda z, n: z.getHandlesFromWithinGroup(n)),
    ("defineCollection", lambda z, n: z.defineCollection(n, ["A"])),
    ("defineCollection member", lambda z, n: z.defineCollection("ZIRV:NAMES:C", [n])),
    ("isCollection", lambda z, n: z.isCollection(n)),
    ("collectionMemberList", lambda z, n: z.collectionMemberList(n)),
    ("setBS", lambda z, n: z.setBS([n])),
    ("setBS2CA", lambda z, n: z.setBS2CA([n])),
]


@pytest.mark.parametrize("call", [c for _, c in NAME_CALLS], ids=[i for i, _ in NAME_CALLS])
def test_a_name_with_a_zero_byte_is_refused(zirv, ioc, call):
    before = zirv.getHandles()
    with pytest.raises(ValueError) as e:
        call(zirv, nul_name(ioc))
    assert str(e.value) == NUL
    assert zirv.getHandles() == before          # nothing was opened on the way


def test_the_cut_name_is_neither_read_nor_written(zirv, ioc):
    h = zirv.checkForHandle(ioc.pv("DBL"))
    assert zirv.set(h, 3.5) == 1
    with pytest.raises(ValueError):
        zirv.set(nul_name(ioc), 7.25)
    assert zirv.get(h) == 3.5
    assert zirv.checkForHandle(ioc.pv("DBL")) == h      # the whole name still resolves


# ---- handle lists -----------------------------------------------------------------------

PVLIST_KINDS = ("First input argument should be a 'list' of of type <class 'int'>                 "
                "if handles, else <class 'str'> if PVs")


@pytest.mark.parametrize("buffer", [b"\x01\x02", bytearray(b"\x01"), memoryview(b"\x01\x02"), b""],
                         ids=["bytes", "bytearray", "memoryview", "empty bytes"])
@pytest.mark.parametrize("method", ["getPVList", "getAsyn", "supplementHandlesV"])
def test_byte_buffers_are_no_handle_lists(zirv, ioc, method, buffer):
    zirv.checkForHandle(ioc.pv("DBL"))      # handles 1 and 2 may well be open in this process
    with pytest.raises(Exception) as e:
        getattr(zirv, method)(buffer)
    assert type(e.value) is Exception
    text = str(e.value)
    assert text.startswith(f"Exception raised in PyZirv: {method} ") and "if handles" in text


def test_get_pv_list_still_takes_lists_and_tuples_of_handles(zirv, ioc):
    h = zirv.checkForHandle(ioc.pv("LONG"))
    for handles in ([h], (h,), h):
        records, status = zirv.getPVList(handles)
        assert status == 1 and len(records) == 1
    with pytest.raises(Exception) as e:
        zirv.getPVList(b"\x01")
    assert str(e.value).endswith(PVLIST_KINDS)
