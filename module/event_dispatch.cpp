// The event queue, the dispatcher thread, callback error reports, the exit hook and the
// references kept for callables the library holds as raw pointers.
//
// Locks: g_mutex guards the queue and the run state; it is never held while the interpreter
// lock is taken or while Python code runs, so a libca thread that posts waits at most for
// another post or for the dispatcher taking its next batch. The keeper tables are guarded by
// the interpreter lock alone.
#include "event_dispatch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "model/holders.h"
#include "py_ref.h"

namespace {

// Events delivered per taking of the interpreter lock: large enough to spare lock traffic
// under a fast monitor, small enough that other Python threads get their turn in between.
constexpr size_t kBatch = 64;
// How long the exit hook waits for a callback in progress before it lets the thread go.
constexpr auto kJoinWait = std::chrono::seconds(5);

std::mutex g_mutex;
std::condition_variable g_wake;    // queue not empty, or stopping
std::condition_variable g_exited;  // the dispatcher left its loop
std::deque<Event> g_queue;
bool g_started = false;  // the thread was started
bool g_stopped = false;  // the exit hook ran: nothing is queued or delivered any more
bool g_done = false;     // the thread has left its loop
std::atomic<bool> g_stop_flag{false};
std::thread g_thread;
std::thread::id g_thread_id;

bool g_hook_installed = false;  // interpreter lock

void deliver_batch(std::vector<Event>& batch) {
    for (Event& e : batch) {
        if (g_stop_flag.load(std::memory_order_relaxed)) break;
        try {
            deliver_event(e);
        } catch (...) {
            translate_exception();
        }
        if (PyErr_Occurred()) report_callback_error(event_context(e.kind));
    }
}

void run() {
    std::vector<Event> batch;
    batch.reserve(kBatch);
    bool have_state = false;
    PyGILState_STATE outer = PyGILState_UNLOCKED;
    for (;;) {
        {
            std::unique_lock<std::mutex> lk(g_mutex);
            g_wake.wait(lk, [] { return g_stopped || !g_queue.empty(); });
            if (g_stopped) break;
            size_t n = std::min(g_queue.size(), kBatch);
            for (size_t i = 0; i < n; ++i) {
                batch.push_back(std::move(g_queue.front()));
                g_queue.pop_front();
            }
        }
        // Events posted after the exit hook are dropped, so this only trips when the hook was
        // never installed: taking the lock now would end this thread inside the interpreter.
        if (Py_IsFinalizing()) break;
        if (!have_state) {
            // One thread state for the thread's whole life: the nested Ensure/Release below
            // then only take and give back the lock.
            outer = PyGILState_Ensure();
            have_state = true;
            if (event_dispatch_install() < 0) report_callback_error("PyZirv.event_dispatch_install");
            PyEval_SaveThread();
        }
        PyGILState_STATE s = PyGILState_Ensure();
        deliver_batch(batch);
        PyGILState_Release(s);
        batch.clear();  // holders and texts only: no Python object, no lock needed
    }
    if (have_state && !Py_IsFinalizing()) {
        // The exit hook waits for us with the interpreter lock released.
        PyEval_RestoreThread(PyGILState_GetThisThreadState());
        PyGILState_Release(outer);
    }
    std::lock_guard<std::mutex> lk(g_mutex);
    g_done = true;
    g_exited.notify_all();
}

// atexit: stops delivery before the interpreter finalises. Interpreter lock held on entry;
// released while waiting for the dispatcher to finish the callback it may be running.
PyObject* stop_delivery(PyObject*, PyObject*) {
    std::deque<Event> dropped;
    {
        std::lock_guard<std::mutex> lk(g_mutex);
        g_stopped = true;
        g_stop_flag = true;
        dropped.swap(g_queue);
        g_wake.notify_all();
    }
    if (g_thread.joinable()) {
        if (std::this_thread::get_id() == g_thread_id) {
            g_thread.detach();  // a callback ended the program: the thread leaves on its own
        } else {
            bool done;
            {
                ReleaseGil unlocked;
                std::unique_lock<std::mutex> lk(g_mutex);
                done = g_exited.wait_for(lk, kJoinWait, [] { return g_done; });
            }
            if (done) g_thread.join();
            else g_thread.detach();  // a callback that never returns must not hang the exit
        }
    }
    Py_RETURN_NONE;
}

PyMethodDef g_stop_def = {"_stop_event_delivery", stop_delivery, METH_NOARGS, nullptr};

// ---- keepers ----
struct Kept {
    PyObject* cb;  // owned
    unsigned int handle;
    bool starting;  // the library start call has not returned yet
};
std::unordered_map<unsigned int, Kept> g_kept;        // monitor id -> callable
std::unordered_map<void*, unsigned int> g_kept_count;  // callable -> number of monitors keeping it

void drop(std::unordered_map<unsigned int, Kept>::iterator it) {
    PyObject* cb = it->second.cb;
    auto c = g_kept_count.find(cb);
    if (c != g_kept_count.end() && --c->second == 0) g_kept_count.erase(c);
    g_kept.erase(it);
    Py_DECREF(cb);  // last: a finaliser it runs may come back here
}

}  // namespace

void event_post(Event&& e) {
    std::lock_guard<std::mutex> lk(g_mutex);
    if (g_stopped) return;
    if (!g_started) {
        g_started = true;
        g_thread = std::thread(run);
        g_thread_id = g_thread.get_id();
    }
    bool was_empty = g_queue.empty();
    g_queue.push_back(std::move(e));
    if (was_empty) g_wake.notify_one();
}

std::unique_ptr<PVDataHolder> event_copy(const PVDataHolder& pvd) {
    auto c = std::make_unique<PVDataHolder>(pvd);
    unsigned int n = std::max(pvd.size, 1u);
    std::shared_ptr<ZIRV_DATATYPE_UNION[]> cells(new ZIRV_DATATYPE_UNION[n]());
    if (pvd.val) std::memcpy(cells.get(), pvd.val.get(), pvd.size * sizeof(ZIRV_DATATYPE_UNION));
    c->val = std::move(cells);
    c->size = n;
    return c;
}

std::unique_ptr<PVCtrlHolder> event_copy(const PVCtrlHolder& pvc) {
    auto c = std::make_unique<PVCtrlHolder>(pvc);
    unsigned int n = std::max(pvc.size, 1u);
    std::shared_ptr<ZIRV_DATATYPE_UNION[]> cells(new ZIRV_DATATYPE_UNION[n]());
    if (pvc.val) std::memcpy(cells.get(), pvc.val.get(), pvc.size * sizeof(ZIRV_DATATYPE_UNION));
    c->val = std::move(cells);
    c->size = n;
    return c;
}

void report_callback_error(const char* context) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return;
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    // What the interpreter's own printer records, without its exit on SystemExit: a callback
    // must not end the process from the dispatcher thread.
    PySys_SetObject("last_type", type);
    PySys_SetObject("last_value", value ? value : Py_None);
    PySys_SetObject("last_traceback", tb ? tb : Py_None);
    PyErr_Display(type, value, tb);
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
    PyObject* ctx = PyUnicode_FromString(context);
    PyErr_WriteUnraisable(ctx);  // clears the error
    Py_XDECREF(ctx);
    PyErr_Clear();
}

int event_dispatch_install(PyObject*) {
    if (g_hook_installed) return 0;
    try {
        PyRef atexit(PyImport_ImportModule("atexit"));
        PyRef hook(PyCFunction_New(&g_stop_def, nullptr));
        PyRef r(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
        g_hook_installed = true;
        return 0;
    } catch (...) {
        translate_exception();
        return -1;
    }
}

void monitor_keep(unsigned int monid, unsigned int handle, PyObject* cb) {
    auto it = g_kept.find(monid);
    if (it != g_kept.end()) drop(it);
    Py_INCREF(cb);
    g_kept.emplace(monid, Kept{cb, handle, true});
    ++g_kept_count[cb];
}

void monitor_started(unsigned int monid) {
    auto it = g_kept.find(monid);
    if (it != g_kept.end()) it->second.starting = false;
}

void monitor_release(unsigned int monid) {
    auto it = g_kept.find(monid);
    if (it != g_kept.end()) drop(it);
}

std::vector<unsigned int> monitor_release_stopped(unsigned int handle, const std::vector<unsigned int>& running) {
    std::vector<unsigned int> stopped;
    for (const auto& k : g_kept)
        if (k.second.handle == handle && !k.second.starting &&
            std::find(running.begin(), running.end(), k.first) == running.end())
            stopped.push_back(k.first);
    for (unsigned int id : stopped) monitor_release(id);
    return stopped;
}

std::vector<unsigned int> monitor_kept_handles() {
    std::vector<unsigned int> handles;
    for (const auto& k : g_kept)
        if (std::find(handles.begin(), handles.end(), k.second.handle) == handles.end()) handles.push_back(k.second.handle);
    return handles;
}

void monitor_release_all() {
    while (!g_kept.empty()) drop(g_kept.begin());
}

bool monitor_callable_kept(void* p) { return g_kept_count.count(p) != 0; }
