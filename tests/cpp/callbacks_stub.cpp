// Test stand-ins for the exported callback functions that the extension module defines.
