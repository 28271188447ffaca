"""Writes as users make them, read back by a second client (pyepics, tests/oracle.py): what the
server holds after a list, compound or group write is what was written."""
import uuid

import pytest

from ioc.caproto_serve import CHAR_VALUE
from oracle import caget

DBR_CHAR = 4
INITIAL_CHARS = {"ioc": list(range(1, 11)), "caproto": list(CHAR_VALUE)}


def write_text(zirv, how, h, value):
    """(status, statuses) of writing value (a text, or a one-element list holding one) to the
    channel of handle h the way `how` names."""
    if how == "setCompoundList":
        return zirv.setCompoundList([h], [value])
    if how == "setScalarList":
        return zirv.setScalarList([h], [value])
    group = "text_" + uuid.uuid4().hex[:8]
    zirv.groupDefine(group, [zirv.getPVFromHandle(h)])
    gh = zirv.groupOpen(group)
    try:
        return zirv.setGroup(gh, [value])
    finally:
        zirv.groupClose(gh)


@pytest.mark.parametrize("server", ["ioc", "caproto"])
@pytest.mark.parametrize("how, value", [
    ("setCompoundList", "chars-A"),
    ("setCompoundList", ["chars-B"]),
    ("setGroup", "chars-C"),
    ("setGroup", ["chars-D"]),
    ("setScalarList", "chars-E"),
])
def test_text_written_to_a_char_array_arrives_whole(zirv, request, server, how, value):
    """A text for a char array goes as one code per character through every write, as through
    set: sent as one string, the server would keep its first character and report success."""
    name = request.getfixturevalue(server).pv("WF:CHAR")
    h = zirv.checkForHandle(name)
    text = value[0] if isinstance(value, list) else value
    try:
        assert write_text(zirv, how, h, value)[0] == 1
        assert caget(name, ftype=DBR_CHAR)["value"] == list(text.encode())
    finally:
        zirv.set(h, INITIAL_CHARS[server])
