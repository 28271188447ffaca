"""A short tour of PyZirv against a local demo IOC started on the loopback interface."""
import PyZirv

print("PyZirv loaded from", PyZirv.__file__)
