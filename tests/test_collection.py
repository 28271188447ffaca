"""Collections, XML groups and collections, group bases, device positions and widgets."""
import gc
import itertools
import uuid
import weakref

import pytest

import PyZirv

_names = itertools.count()


def uname(kind="c"):
    return f"{kind}{next(_names)}_{uuid.uuid4().hex[:6]}"


def write(tmp_path, text, name="defs.xml"):
    path = tmp_path / name
    path.write_text(text)
    return str(path)


def test_define_list_members_and_positions(zirv):
    c = uname()
    assert zirv.defineCollection(c, ("D1", "D2", "D3")) is None        # a tuple is accepted
    assert zirv.isCollection(c) and zirv.isCollection(c.encode())
    assert c in zirv.collectionList()
    assert zirv.collectionMemberList(c) == ["D1", "D2", "D3"]
    assert zirv.devicePositionV(c) == (["D1", "D2", "D3"], [0.0, 1.0, 2.0])
    assert zirv.devicePositionMap(c) == (["D1", "D2", "D3"], [0.0, 1.0, 2.0])
    zirv.collectionDefine(cName=c, cMembers=[b"X"])                   # the twin name replaces it
    assert zirv.collectionMemberList(c) == ["X"]


@pytest.mark.parametrize("members, exc", [
    (["a", 1], TypeError),
    (["a", None], TypeError),
    (5, TypeError),
    (["a", "é"], UnicodeEncodeError),
])
def test_define_bad_member_defines_nothing(zirv, members, exc):
    c = uname()
    with pytest.raises(exc):
        zirv.defineCollection(c, members)
    assert not zirv.isCollection(c)


def test_unknown_collection(zirv):
    c = uname()
    with pytest.raises(Exception) as e:
        zirv.devicePositionV(c)
    assert type(e.value) is Exception
    assert "devicePositionV status= 1009 " in str(e.value)
    assert zirv.devicePositionMap(c) == ([], [])
    assert zirv.collectionMemberList(c) == []
    assert not zirv.isCollection(c)


def test_collections_from_xml_sorted_by_position(zirv, tmp_path):
    a, b = uname(), uname()
    path = write(tmp_path, f"""<?xml version="1.0"?>
<!-- beam line -->
<zirv>
  <collection name="{a}">
    <device name="QUAD2" position="12.5"/>
    <device name='QUAD1' position="3.25"></device>
    <device name="BPM&amp;1" position="7"/>
    <device name="TWIN" position="7"/>
  </collection>
  <collection name="{b}"><device name="ONLY"/></collection>
  <group name="ignored-by-collection-load"><member pv="X"/></group>
</zirv>
""")
    assert zirv.loadCollectionsFromXML(path) is None
    assert zirv.devicePositionV(a) == (["QUAD2", "QUAD1", "BPM&1", "TWIN"], [12.5, 3.25, 7.0, 7.0])
    assert zirv.devicePositionMap(a) == (["QUAD1", "BPM&1", "QUAD2"], [3.25, 7.0, 12.5])
    assert zirv.devicePositionV(b.encode()) == (["ONLY"], [0.0])
    assert not zirv.isGroup("ignored-by-collection-load")


BAD_FILES = [
    "<zirv><collection name='{n}'><device name='D'/></zirv>",                      # mismatched end tag
    "<zirv><collection name='{n}'><device name='D'/></collection>",                 # no end tag
    "<other><collection name='{n}'><device name='D'/></collection></other>",        # wrong root
    "<zirv><collection name='{n}'><device name='D' position='x1'/></collection></zirv>",
    "<zirv><collection name='{n}'><device name='D' position='1e99'/></collection></zirv>",
    "<zirv><collection name='{n}'><device position='1'/></collection></zirv>",      # device without name
    "<zirv><collection name='{n}'></collection></zirv>",                             # no device
    "<zirv><collection name='{n}'><device name='D'/></collection><collection/></zirv>",
    "<zirv><collection name='{n}'><device name='D&bogus;'/></collection></zirv>",
    "<zirv><collection name='{n}'><device name=D/></collection></zirv>",
    "<zirv><collection name='{n}'><![CDATA[x]]><device name='D'/></collection></zirv>",
    "<zirv>" + "<a>" * 100000 + "</a>" * 100000 + "<collection name='{n}'><device name='D'/></collection></zirv>",
    "",
]


@pytest.mark.parametrize("text", BAD_FILES, ids=range(len(BAD_FILES)))
def test_bad_collection_file_loads_nothing(zirv, tmp_path, capfd, text):
    c = uname()
    assert zirv.loadCollectionsFromXML(write(tmp_path, text.replace("{n}", c))) is None
    assert not zirv.isCollection(c)
    assert "ZIRV ERROR: cannot load collections" in capfd.readouterr().out


LAUGHS = ("<!DOCTYPE zirv [<!ENTITY l0 'ha'>"
          + "".join(f"<!ENTITY l{i} '{f'&l{i - 1};' * 10}'>" for i in range(1, 10)) + "]>")


# Hostile documents: each names its danger and is refused before any entity is expanded or any
# other file read. `secret` and `dtd` sit beside the file; the secret must never become a name.
@pytest.mark.parametrize("text, why", [
    ("<!DOCTYPE zirv [<!ENTITY x SYSTEM 'secret'>]>"
     "<zirv><collection name='{n}'><device name='&x;'/></collection></zirv>", "a DOCTYPE with declarations"),
    ("<!DOCTYPE zirv [<!ENTITY % p SYSTEM 'dtd'> %p;]>"
     "<zirv><collection name='{n}'><device name='&d;'/></collection></zirv>", "a DOCTYPE with declarations"),
    ("<!DOCTYPE zirv SYSTEM 'dtd'>"
     "<zirv><collection name='{n}'><device name='X&d;'/></collection></zirv>", "a DOCTYPE naming an external DTD"),
    (LAUGHS + "<zirv><collection name='{n}'><device name='&l9;'/></collection></zirv>",
     "a DOCTYPE with declarations"),
    ("<zirv><collection name='{n}'><device name='D&#1000;'/></collection></zirv>", "a character outside 8-bit text"),
], ids=["external-entity", "parameter-entity", "external-dtd", "billion-laughs", "wide-char"])
def test_hostile_collection_file_refused_unexpanded(zirv, tmp_path, capfd, text, why):
    write(tmp_path, "secret", "secret")
    write(tmp_path, "<!ENTITY d 'DEV'>", "dtd")
    c = uname()
    zirv.loadCollectionsFromXML(write(tmp_path, text.replace("{n}", c)))
    zirv.loadGroupsFromXML(write(tmp_path, text.replace("{n}", c).replace("collection", "group")))
    assert not zirv.isCollection(c) and not zirv.isGroup(c)
    out = capfd.readouterr().out
    assert f"collections from {tmp_path}/defs.xml: {why} (line 1" in out
    assert f"groups from {tmp_path}/defs.xml: {why} (line 1" in out


def test_bare_doctype_and_8bit_names(zirv, tmp_path):
    c = uname()
    zirv.loadCollectionsFromXML(write(tmp_path, f"<!DOCTYPE zirv><zirv><collection name='{c}'>"
                                                "<device name='A&#65;&#x42;&quot;&apos;&gt;'/></collection></zirv>"))
    assert zirv.collectionMemberList(c) == ["AAB\"'>"]


def test_missing_files(zirv, tmp_path, capfd):
    zirv.loadCollectionsFromXML(str(tmp_path / "none.xml"))
    zirv.loadGroupsFromXML(str(tmp_path / "none.xml"))
    out = capfd.readouterr().out
    assert "collections" in out and "groups" in out and "cannot open file" in out


@pytest.mark.parametrize("arg, exc", [(5, TypeError), (None, TypeError), ("é.xml", UnicodeEncodeError)])
def test_load_argument_errors(zirv, arg, exc):
    for f in (zirv.loadGroupsFromXML, zirv.loadCollectionsFromXML, zirv.collectionMemberList):
        with pytest.raises(exc):
            f(arg)


def test_groups_from_xml(zirv, tmp_path, ioc):
    g, empty = uname("g"), uname("g")
    path = write(tmp_path, f"""<zirv>
  <group name="{g}">
    <member pv="{ioc.pv('DBL')}"/>
    <member pv="{ioc.pv('LONG')}"/>
  </group>
  <group name="{empty}"/>
</zirv>""")
    zirv.loadGroupsFromXML(bytearray(path.encode()))
    assert zirv.groupMemberList(g) == [ioc.pv("DBL"), ioc.pv("LONG")]
    assert zirv.isGroup(empty) and zirv.groupMemberList(empty) == []
    names = zirv.groupList()
    assert g in names and empty in names
    gh = zirv.groupOpen(g)
    assert len(zirv.getHandlesFromWithinGroup(gh)) == 2
    zirv.groupClose(gh)


def test_bad_group_file_loads_nothing(zirv, tmp_path, capfd):
    g1, g2 = uname("g"), uname("g")
    zirv.loadGroupsFromXML(write(tmp_path, f"<zirv><group name='{g1}'><member pv='A'/></group>"
                                           f"<group name='{g2}'><member/></group></zirv>"))
    assert not zirv.isGroup(g1) and not zirv.isGroup(g2)
    assert "ZIRV ERROR: cannot load groups" in capfd.readouterr().out


def test_group_base(zirv, tmp_path, monkeypatch, capfd):
    va, other = uname("g"), uname("g")
    write(tmp_path, f"<zirv><group name='{va}'><member pv='A'/></group></zirv>", "VA.xml")
    write(tmp_path, f"<zirv><group name='{other}'><member pv='B'/></group></zirv>", "other.xml")
    monkeypatch.delenv("ZIRV_GROUP_BASE_DIR", raising=False)
    assert zirv.loadXQGroups() is None
    assert not zirv.isGroup(va)
    assert "ZIRV_GROUP_BASE_DIR is not set" in capfd.readouterr().out
    monkeypatch.setenv("ZIRV_GROUP_BASE_DIR", str(tmp_path))
    zirv.loadXQGroups()
    assert zirv.groupMemberList(va) == ["A"] and not zirv.isGroup(other)
    zirv.loadXQGroupsWithBase("other")
    assert zirv.groupMemberList(other) == ["B"]
    for bad in ("../x", ".hidden", ""):
        zirv.loadXQGroupsWithBase(bad)
        assert "invalid group base name" in capfd.readouterr().out
    with pytest.raises(TypeError, match="VA"):
        zirv.loadXQGroupsWithBase(b"VA")


def test_group_from_collection(zirv, ioc):
    c, g = uname(), uname("g")
    zirv.defineCollection(c, [ioc.prefix])
    assert zirv.groupDefineFromCollection(g, c, ["DBL", "LONG"]) == 1
    assert zirv.groupMemberList(g) == [ioc.pv("DBL"), ioc.pv("LONG")]
    g2 = uname("g")
    assert zirv.groupDefineFromCollection(g2, c, "STR") == 1
    assert zirv.groupMemberList(g2) == [ioc.pv("STR")]
    gh = zirv.groupOpen(g)
    values, status, _ = zirv.getGroup(gh)
    assert status == 1 and values == [zirv.get(ioc.pv("DBL")), zirv.get(ioc.pv("LONG"))]
    zirv.groupClose(gh)
    assert zirv.groupDefineFromCollection(uname("g"), c, []) == PyZirv.CyZi().EZIRV_EMPTY_GROUP


# ---- widgets ------------------------------------------------------------------------------

class Widget:
    pass


def test_widget_registration_keeps_object_alive(zirv, ioc):
    h = zirv.open(ioc.pv("DBL"))
    assert zirv.getWidgets(h) == []
    w = Widget()
    ref = weakref.ref(w)
    assert zirv.addWidget(h, w) == 1
    del w
    gc.collect()
    assert ref() is not None and zirv.getWidgets(h) == [ref()]
    assert zirv.addWidget(handle=h, widget=ref()) == 1      # twice: two registrations
    assert zirv.removeWidget(h, ref()) == 1
    assert zirv.getWidgets(h) == [ref()]
    assert zirv.removeWidget(h, ref()) == 1
    gc.collect()
    assert ref() is None
    assert zirv.getWidgets(h) == []


def test_widget_refused(zirv):
    w = Widget()
    ref = weakref.ref(w)
    with pytest.raises(OverflowError):
        zirv.addWidget(-1, w)
    with pytest.raises(TypeError):
        zirv.addWidget("x", w)
    bad = 4_000_000_000                                       # no such handle
    assert zirv.addWidget(bad, w) == PyZirv.CyZi().EZIRV_INVALID_HANDLE
    assert zirv.getWidgets(bad) == []
    assert zirv.removeWidget(bad, w) == PyZirv.CyZi().EZIRV_INVALID_HANDLE
    del w
    gc.collect()
    assert ref() is None                                      # no reference was kept
