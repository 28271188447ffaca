// The log the test stand-ins of the exported callback functions write (callbacks_stub.cpp).
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "channel/exported_callbacks.h"

struct CallbackCall {
    std::string function;
    unsigned int handle;
    std::string pv;
    int status;
    unsigned long monid;
    void* callback;
};

struct CallbackLog {
    std::mutex mutex;
    std::condition_variable signal;
    std::vector<CallbackCall> calls;
    double lastData = 0;
};

CallbackLog& callbackLog();
