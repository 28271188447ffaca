# A use of PyZirv that the type stub must refuse: get has no keyword "dtype".
import PyZirv

c = PyZirv.CyZirv()
value = c.get(1, dtype="int")
