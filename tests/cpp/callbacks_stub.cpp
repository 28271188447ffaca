// Test stand-ins for the exported callback functions that the extension module defines.
// Each counts its calls and remembers the last arguments, so library tests can wait for events.
#include "callbacks_stub.h"

// Never destroyed: the library's exit hook ends the Channel Access context after static
// destructors may have run, and ending it delivers disconnection events that land here. A log
// destroyed at exit would then be written after its end.
CallbackLog& callbackLog()
{
    static CallbackLog* const log = new CallbackLog;
    return *log;
}

namespace {
void note(const char* fn, unsigned int handle, const std::string& pv, int status, unsigned long monid,
          void* callback)
{
    CallbackLog& l = callbackLog();
    {
        std::lock_guard<std::mutex> g(l.mutex);
        l.calls.push_back({fn, handle, pv, status, monid, callback});
    }
    l.signal.notify_all();
}
}  // namespace

extern "C" {
void cy_event_handler_wrapper(void* cb, unsigned int h, std::string pv) { note("cy_event_handler_wrapper", h, pv, 0, 0, cb); }
void cy_data_event_handler_wrapper(void* cb, unsigned int h, std::string pv, PVDataHolder pvd)
{
    note("cy_data_event_handler_wrapper", h, pv, pvd.status, 0, cb);
    std::lock_guard<std::mutex> g(callbackLog().mutex);
    callbackLog().lastData = pvd.nelem ? pvd.getAsDouble(0) : 0;
}
void cy_ctrl_event_handler_wrapper(void* cb, unsigned int h, std::string pv, PVCtrlHolder) { note("cy_ctrl_event_handler_wrapper", h, pv, 0, 0, cb); }
void cy_connect_handler_wrapper(void* cb, unsigned int h, std::string pv, int status) { note("cy_connect_handler_wrapper", h, pv, status, 0, cb); }
void py_cb_handle_monid_wrapper(unsigned int h, unsigned long monid) { note("py_cb_handle_monid_wrapper", h, "", 0, monid, nullptr); }
void py_cb_handle_get_wrapper(unsigned int h) { note("py_cb_handle_get_wrapper", h, "", 0, 0, nullptr); }
void py_cb_handle_put_wrapper(unsigned int h) { note("py_cb_handle_put_wrapper", h, "", 0, 0, nullptr); }
void py_cb_handle_connect_wrapper(unsigned int h, std::string pv, int status) { note("py_cb_handle_connect_wrapper", h, pv, status, 0, nullptr); }
void py_cb_handle_wrapper(unsigned int h) { note("py_cb_handle_wrapper", h, "", 0, 0, nullptr); }
void py_cb_handle_open_wrapper(unsigned int h, int status) { note("py_cb_handle_open_wrapper", h, "", status, 0, nullptr); }
void py_cb_wrapper(PVDataHolder, unsigned int h, std::string pv) { note("py_cb_wrapper", h, pv, 0, 0, nullptr); }
void py_cb_ctrl_wrapper(PVCtrlHolder, unsigned int h, std::string pv) { note("py_cb_ctrl_wrapper", h, pv, 0, 0, nullptr); }
}
