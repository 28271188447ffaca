# A use of PyZirv that the type stub must accept (scripts/test-pythons wheel runs mypy on it).
import PyZirv

c = PyZirv.CyZirv()
h: int = c.open("SOME:PV")
handles: list[int] = c.open(["SOME:PV", "OTHER:PV"])
names: dict[int, str] = c.getHandles(asDict=True)
value = c.get(h, dt="int")
text = c.getCache("SOME:PV", "str")
record: PyZirv.pvdata = c.getPV(h)
alarm: int = record.alarmSeverity
values, status, statuses = c.getScalarList([h], dt="float", cacheFlag=True)
status = c.set(h, 2.5)
monid: int = c.monitorStart(h, cb=lambda handle, pv, data: None, mask=PyZirv.CyZi().CY_DBE_VALUE)
status = c.monitorStop(h, monid)
gh: int = c.grouping("g", ["SOME:PV", "OTHER:PV"])
group: PyZirv.pvgroup = c.getPVGroup(gh)
members = group.pvdata or []
c.withExceptions()
try:
    c.getStringFromEnum(h, enumValue=1)
except PyZirv.ZirvException as e:
    code: int = e.error_code
