// The twelve functions through which the channel layer delivers events to Python. The extension
// module defines them (plain C symbol names); the test programs link stand-ins.
//
// The layer calls them on libca's callback threads, after it has updated the channel record and
// released every library lock. They may take the interpreter lock; they must not throw.
#pragma once

#include <string>

#include "model/holders.h"

extern "C" {
void cy_event_handler_wrapper(void* callback, unsigned int handle, std::string pvname);
void cy_data_event_handler_wrapper(void* callback, unsigned int handle, std::string pvname, PVDataHolder pvd);
void cy_ctrl_event_handler_wrapper(void* callback, unsigned int handle, std::string pvname, PVCtrlHolder pvc);
void cy_connect_handler_wrapper(void* callback, unsigned int handle, std::string pvname, int status);
void py_cb_handle_monid_wrapper(unsigned int handle, unsigned long monid);
void py_cb_handle_get_wrapper(unsigned int handle);
void py_cb_handle_put_wrapper(unsigned int handle);
void py_cb_handle_connect_wrapper(unsigned int handle, std::string pvname, int status);
void py_cb_handle_wrapper(unsigned int handle);
void py_cb_handle_open_wrapper(unsigned int handle, int status);
void py_cb_wrapper(PVDataHolder pvd, unsigned int handle, std::string pvname);
void py_cb_ctrl_wrapper(PVCtrlHolder pvc, unsigned int handle, std::string pvname);
}
