// The event queue, the dispatcher thread, callback error reports, the exit hook and the
// references kept for callables the library holds as raw pointers.
//
// Locks: g_mutex guards the queue (g_filled and its slots, g_count, g_bytes, g_pending, g_texts)
// and the run state; it is never held while the interpreter lock is taken or while Python code
// runs, so a libca thread that posts waits at most for another post (the first monitor event
// posted over the budget looks through the queued events once) or for the dispatcher swapping
// the filled slots out. The slots the dispatcher has swapped out are its own until it swaps them
// back, and so is the holder EventHolder lends (dispatcher thread only).
// The keeper tables are guarded by the interpreter lock alone.
#include "events/event_dispatch.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "channel/prefetch.h"
#include "model/holders.h"
#include "frame/py_ref.h"

namespace {

// Events delivered per taking of the interpreter lock: large enough to spare lock traffic
// under a fast monitor, small enough that other Python threads get their turn in between.
constexpr size_t kBatch = 64;
// What a quiet queue keeps for the next burst: slots, and cells per slot holder. A burst
// larger than that (a stalled interpreter, a large waveform) gives its memory back once
// delivered.
constexpr size_t kKeepSlots = 4096;
constexpr unsigned int kKeepCells = 4096;
// How long the dispatcher looks out for more events after a delivery before it sleeps until a
// post wakes it: under a steady stream it then wakes on its own clock, once per linger, and
// posters never pay for waking it. An event arriving meanwhile waits at most this long. A wake
// costs some 15 us of CPU, a good part of an event's cost under a fast stream: once the last
// linger brought a heavy stream's share of events (kHeavyRate a second or more), the next one is
// kLingerHeavy, so each wake carries more of them; a lighter stream keeps kLinger.
constexpr auto kLinger = std::chrono::microseconds(500);
constexpr auto kLingerHeavy = std::chrono::microseconds(2000);
constexpr size_t kHeavyRate = 50000;  // events a second
// What the queued events may hold (event_bytes) before monitors' events are merged: once the
// queue holds this much, a monitor's new event takes the place of the one that monitor still has
// queued (take_place). Far above what a fast stream of scalars or small arrays keeps queued
// between two takings by the dispatcher; a callable slower than a large waveform's events
// reaches it and then has the waveform's newest value and no backlog.
constexpr size_t kBudget = size_t(32) << 20;
// How long the exit hook waits for a callback in progress before it lets the thread go.
constexpr auto kJoinWait = std::chrono::seconds(5);

std::mutex g_mutex;
std::condition_variable g_wake;    // queue not empty, or stopping
std::condition_variable g_exited;  // the dispatcher left its loop
std::vector<Event> g_filled;       // slots [0, g_count) hold events in arrival order
size_t g_count = 0;
bool g_sleeping = false;  // the dispatcher waits for g_wake and nobody has woken it yet
bool g_started = false;   // the thread was started
bool g_stopped = false;   // the exit hook ran: nothing is queued or delivered any more
bool g_done = false;      // the thread has left its loop
std::atomic<bool> g_stop_flag{false};
// Never destroyed while the thread may run; a forked child, which has no such thread, lets its
// copy go without a join (forget_in_child).
std::unique_ptr<std::thread> g_thread;
std::thread::id g_thread_id;
bool g_in_child = false;  // this process is a forked child: no dispatcher, nothing delivered

bool g_hook_installed = false;  // interpreter lock

// A monitor as its events tell it apart: the kind of its callable's event with the callable (or
// the monitor id, for a one-parameter callable) and the handle. The fields an event kind does
// not carry are the reset values of event_slot_begin.
struct Subscription {
    EventKind kind;
    void* callback;
    unsigned int handle;
    unsigned long monid;
    bool operator==(const Subscription& o) const {
        return kind == o.kind && callback == o.callback && handle == o.handle && monid == o.monid;
    }
};
struct SubscriptionHash {
    size_t operator()(const Subscription& s) const {
        size_t h = std::hash<void*>()(s.callback);
        h = h * 31 + s.handle;
        h = h * 31 + s.monid;
        return h * 31 + static_cast<size_t>(s.kind);
    }
};

bool is_monitor_event(EventKind kind) {
    return kind == EventKind::MonitorData || kind == EventKind::MonitorPointer || kind == EventKind::MonitorId ||
           kind == EventKind::CtrlData;
}
Subscription subscription_of(const Event& e) { return {e.kind, e.callback, e.handle, e.monid}; }

// What one queued event holds: its slot, and the cells of a data event beyond the slot's one.
size_t event_bytes(const Event& e) {
    size_t b = sizeof(Event);
    if ((e.kind == EventKind::MonitorData || e.kind == EventKind::PvData) && e.data.size > 1)
        b += size_t(e.data.size) * sizeof(ZIRV_DATATYPE_UNION);
    else if ((e.kind == EventKind::CtrlData || e.kind == EventKind::PvCtrl) && e.ctrl)
        b += sizeof(PVCtrlHolder) + size_t(e.ctrl->size) * sizeof(ZIRV_DATATYPE_UNION);
    return b;
}

size_t g_bytes = 0;  // what the events of [0, g_count) hold
// From the first monitor event posted with the queue over its budget until the dispatcher takes
// the events: the slot of each monitor's latest queued event. Under the budget nothing is kept
// here: a post then costs no look-up.
std::unordered_map<Subscription, size_t, SubscriptionHash> g_pending;
bool g_indexed = false;

// The queue was emptied (taken by the dispatcher, or dropped).
void queue_emptied() {
    g_count = 0;
    g_bytes = 0;
    if (g_indexed) g_pending.clear(), g_indexed = false;
}

// The event just filled into slot `at` (== g_count, not yet published; it holds `bytes`), with
// the queue over its budget or indexed: true when it took the place of its monitor's queued event (the newest value,
// alarms and stamp in the older one's place; the older event goes into slot `at`, whose room the
// next post reuses). Otherwise it is to be published, and is indexed. A monitor with nothing
// queued is never merged away. An index that cannot be had (no memory) merges nothing.
bool take_place(size_t at, size_t bytes) noexcept {
    Event& e = g_filled[at];
    if (!is_monitor_event(e.kind)) return false;
    try {
        if (!g_indexed) {
            for (size_t i = 0; i < at; ++i)
                if (is_monitor_event(g_filled[i].kind)) g_pending[subscription_of(g_filled[i])] = i;
            g_indexed = true;
        }
        auto [it, fresh] = g_pending.try_emplace(subscription_of(e), at);
        if (fresh) return false;
        if (g_bytes < kBudget) {  // back under it (a merge brought a smaller event)
            it->second = at;
            return false;
        }
        Event& queued = g_filled[it->second];
        g_bytes = g_bytes - event_bytes(queued) + bytes;
        std::swap(queued, e);
        return true;
    } catch (...) {
        pass_thread_end();
        g_pending.clear();
        g_indexed = false;
        return false;
    }
}

// The name last posted for each handle (Event::setName); starts afresh past kTexts handles.
constexpr size_t kTexts = 4096;
std::unordered_map<unsigned int, std::shared_ptr<const std::string>> g_texts;

// The cells of an event: n cells of its own into `cells` (allocated: `allocated`), holding the
// `have` cells of `from` (a holder's cells, set aside from it), zeros after. Cells that the
// holder alone held are taken as they are, the event's former ones going back into `from`;
// otherwise they are copied into the event's array (kept from its last event when large enough
// and shared with nobody). Throws (nothing changed) when no array can be had.
void copy_cells(std::shared_ptr<ZIRV_DATATYPE_UNION[]>& cells, unsigned int& allocated,
                std::shared_ptr<ZIRV_DATATYPE_UNION[]>& from, unsigned int have, unsigned int n) {
    if (from && from.use_count() == 1 && have >= 1) {
        std::swap(cells, from);
        allocated = n;
        return;
    }
    if (!cells || allocated < n || cells.use_count() != 1) {
        cells.reset(new ZIRV_DATATYPE_UNION[n]);
        allocated = n;
    }
    if (!from) have = 0;
    if (have) std::memcpy(cells.get(), from.get(), have * sizeof(ZIRV_DATATYPE_UNION));
    if (have < n) std::memset(static_cast<void*>(cells.get() + have), 0, (n - have) * sizeof(ZIRV_DATATYPE_UNION));
}

// A copy of src in the slot's holder: every field, and cells of the slot's own (copy_cells).
// src's cells are set aside while the fields are copied, so their reference count is not
// touched; src keeps its fields.
template <class H>
void copy_holder(std::unique_ptr<H>& slot, unsigned int& cells_allocated, H& src) {
    const unsigned int n = std::max(src.size, 1u);
    std::shared_ptr<ZIRV_DATATYPE_UNION[]> cells;
    if (slot) cells = std::move(slot->val);
    std::shared_ptr<ZIRV_DATATYPE_UNION[]> from = std::move(src.val);
    try {
        if (slot) *slot = src;
        else slot = std::make_unique<H>(src);
        copy_cells(cells, cells_allocated, from, src.size, n);
    } catch (...) {
        src.val = std::move(from);
        if (slot) slot->val = std::move(cells);
        throw;
    }
    src.val = std::move(from);
    slot->val = std::move(cells);
    slot->size = n;
}

// The scalar fields of EventData, between it and a data holder (either way; cells, states and
// `size` apart).
template <class To, class From>
void copy_fields(To& to, const From& from) {
    to.dataType = from.dataType;
    to.dataTypeNative = from.dataTypeNative;
    to.nelem = from.nelem;
    to.status = from.status;
    to.alarmStatus = from.alarmStatus;
    to.alarmSeverity = from.alarmSeverity;
    to.noStr = from.noStr;
    to.ts = from.ts;
    to.beamEventNo = from.beamEventNo;
}

// The dispatcher's holder of EventHolder; never destroyed (a dispatcher that outlives the exit
// hook may still use it).
PVDataHolder& dispatcher_holder() {
    static PVDataHolder* const h = new PVDataHolder(1);
    return *h;
}

// After delivering slots [0, n): slots beyond what a quiet queue keeps, and holders grown past
// it, are freed (only a slot that was filled can have grown: those delivered, and slot n, which
// an event merged into an older one's place (take_place) leaves that one's room in).
void trim(std::vector<Event>& slots, size_t n) {
    if (slots.size() > kKeepSlots) {
        slots.resize(kKeepSlots);
        slots.shrink_to_fit();
    }
    for (size_t i = 0, end = std::min(n + 1, slots.size()); i < end; ++i) {
        Event& e = slots[i];
        if (e.data.cellsAllocated > kKeepCells) e.data.cells.reset(), e.data.cellsAllocated = 0;
        if (e.ctrlCells > kKeepCells) e.ctrl.reset(), e.ctrlCells = 0;
    }
}

// Asks for the lines of a slot that the other thread touched last, ahead of their use: the
// next slot that a post fills (for writing: owned, so that its stores need not wait for the
// other core, nor the queue mutex's release for them), the next event that the dispatcher
// delivers.
void prefetch(const Event& e, bool write) {
    const char* p = reinterpret_cast<const char*>(&e);
    for (size_t at = 0; at < 3 * 64; at += 64) {  // through the first cell
        if (write) channel::prefetchToWrite(p + at);
        else channel::prefetchToRead(p + at);
    }
}

// Takes the interpreter lock on the dispatcher thread through the exit gate: false, and nothing
// taken, once the exit hook has closed it.
bool ensure_gil(PyGILState_STATE& s) {
    if (!gil_gate_enter()) return false;
    s = PyGILState_Ensure();
    gil_gate_leave();
    return true;
}

// Delivers batch[from, to) with the interpreter lock held.
void deliver(std::vector<Event>& batch, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
        if (g_stop_flag.load(std::memory_order_relaxed)) return;
        Event& e = batch[i];
        if (i + 1 < to) prefetch(batch[i + 1], false);
        try {
            deliver_event(e);
        } catch (...) {
            pass_thread_end();
            translate_exception();
        }
        if (PyErr_Occurred()) report_callback_error(event_context(e.kind));
    }
}

void run() {
    std::vector<Event> batch;  // the slots swapped out of the queue, delivered without g_mutex
    bool lingering = false;    // events were delivered: look for more before sleeping
    auto linger = kLinger;
    bool have_state = false;
    PyGILState_STATE outer = PyGILState_UNLOCKED;
    for (;;) {
        size_t n;
        {
            std::unique_lock<std::mutex> lk(g_mutex);
            // Right after a delivery more events are likely: look again after the linger without
            // asking posters for a wake (waking a thread costs far more than an event). Only a
            // queue that stayed empty that long makes the dispatcher sleep until woken.
            if (lingering && g_count == 0 && !g_stopped) g_wake.wait_for(lk, linger);
            while (!g_stopped && g_count == 0) {
                g_sleeping = true;
                g_wake.wait(lk);
            }
            g_sleeping = false;
            if (g_stopped) break;
            // The delivered slots go back to the queue for reuse, the filled ones come out.
            batch.swap(g_filled);
            n = g_count;
            queue_emptied();
        }
        // Events posted after the exit hook are dropped, so this only trips when the hook was
        // never installed: taking the lock now would end this thread inside the interpreter.
        if (Py_IsFinalizing()) break;
        if (!have_state) {
            // One thread state for the thread's whole life: the nested Ensure/Release below
            // then only take and give back the lock.
            if (!ensure_gil(outer)) break;
            have_state = true;
            if (event_dispatch_install() < 0) report_callback_error("PyZirv.event_dispatch_install");
            PyEval_SaveThread();
        }
        for (size_t at = 0; at < n && !g_stop_flag.load(std::memory_order_relaxed); at += kBatch) {
            PyGILState_STATE s;
            if (!ensure_gil(s)) break;
            deliver(batch, at, std::min(n, at + kBatch));
            PyGILState_Release(s);
        }
        trim(batch, n);  // holders and texts only: no Python object, no lock needed
        // What the last linger brought (n events in about `linger`) sets the next one.
        lingering = true;
        linger = n * std::chrono::seconds(1) >= kHeavyRate * linger ? kLingerHeavy : kLinger;
    }
    if (have_state && !Py_IsFinalizing() && gil_gate_enter()) {
        // The exit hook waits for us with the interpreter lock released.
        PyEval_RestoreThread(PyGILState_GetThisThreadState());
        gil_gate_leave();
        PyGILState_Release(outer);
    }
    std::lock_guard<std::mutex> lk(g_mutex);
    g_done = true;
    g_exited.notify_all();
}

// atexit: stops delivery before the interpreter finalises, then closes the interpreter lock's
// exit gate (gil_gate_close: a thread still inside a call parks at its end). Interpreter lock
// held on entry; released while waiting for the dispatcher to finish the callback it may be
// running. A forked child has no dispatcher to stop.
PyObject* stop_delivery(PyObject*, PyObject*) {
    if (g_in_child) {
        gil_gate_close();
        Py_RETURN_NONE;
    }
    {
        std::lock_guard<std::mutex> lk(g_mutex);
        g_stopped = true;
        g_stop_flag = true;
        queue_emptied();  // the queued events are dropped; their slots hold no Python object
    }
    g_wake.notify_all();
    if (g_thread && g_thread->joinable()) {
        if (std::this_thread::get_id() == g_thread_id) {
            g_thread->detach();  // a callback ended the program: the thread leaves on its own
        } else {
            bool done;
            {
                ReleaseGil unlocked;
                std::unique_lock<std::mutex> lk(g_mutex);
                done = g_exited.wait_for(lk, kJoinWait, [] { return g_done; });
            }
            if (done) g_thread->join();
            else g_thread->detach();  // a callback that never returns must not hang the exit
        }
    }
    gil_gate_close();
    Py_RETURN_NONE;
}

PyMethodDef g_stop_def = {"_stop_event_delivery", stop_delivery, METH_NOARGS, nullptr};

// fork(): the queue is taken whole across it (its holders never wait for anything), so the child
// finds it consistent. The child has none of the parent's threads: its dispatcher is let go
// without a join, and nothing is queued or delivered there; nor does its exit wait for a thread
// of the parent to take the interpreter lock back (gil_gate_forget_other_threads).
void before_fork() { g_mutex.lock(); }
void after_fork_in_parent() { g_mutex.unlock(); }
void after_fork_in_child() {
    g_in_child = true;
    g_stopped = true;
    g_stop_flag = true;
    (void)g_thread.release();  // the child's copy of a thread it does not have
    g_mutex.unlock();
    gil_gate_forget_other_threads();
}

// ---- keepers ----
struct Kept {
    PyObject* cb;  // owned
    unsigned int handle;
    bool starting;  // the library start call has not returned yet
};
struct KeptCount {
    unsigned int monitors = 0;    // running monitors keeping the callable
    unsigned long long since = 0;  // the epoch its keeping began
};
std::unordered_map<unsigned int, Kept> g_kept;      // monitor id -> callable
std::unordered_map<void*, KeptCount> g_kept_count;  // callable -> its monitors
// Counts up each time a callable begins to be kept. Events take its value when posted (any
// thread, under the queue mutex); the keepers (interpreter lock) advance it. A monitor's events
// are all posted before its subscription is cleared, so before its callable is let go of; an
// object that later gets the same address is kept from a later epoch than those events.
std::atomic<unsigned long long> g_keep_epoch{0};

void drop(std::unordered_map<unsigned int, Kept>::iterator it) {
    PyObject* cb = it->second.cb;
    auto c = g_kept_count.find(cb);
    if (c != g_kept_count.end() && --c->second.monitors == 0) g_kept_count.erase(c);
    g_kept.erase(it);
    Py_DECREF(cb);  // last: a finaliser it runs may come back here
}

}  // namespace

Event::Event() = default;
Event::~Event() = default;
Event::Event(Event&&) noexcept = default;
Event& Event::operator=(Event&&) noexcept = default;

void Event::setName(const std::string& name) {
    // The posting thread compares the name with the handle's text, which it alone reads at each
    // event (memory that stays in its cache); the slot takes the text's address.
    auto it = g_texts.find(handle);
    if (it == g_texts.end() || *it->second != name) {
        if (it == g_texts.end() && g_texts.size() >= kTexts) g_texts.clear();  // queued slots keep theirs
        auto text = std::make_shared<const std::string>(name);
        it = g_texts.insert_or_assign(handle, std::move(text)).first;
    }
    if (pvname != it->second) pvname = it->second;
}

void Event::setData(PVDataHolder& pvd) {
    EventData& d = data;
    const unsigned int n = std::max(pvd.size, 1u);
    if (n == 1) {
        if (pvd.val && pvd.size) d.first = pvd.val[0];
        else d.first = ZIRV_DATATYPE_UNION{};
    } else {
        copy_cells(d.cells, d.cellsAllocated, pvd.val, pvd.size, n);  // first: it may throw
    }
    const int states = std::clamp<int>(pvd.noStr, 0, MAX_ENUM_STATES);
    if (states) {
        d.strs.resize(states);
        for (int i = 0; i < states; ++i) std::memcpy(d.strs[i].data(), pvd.strs[i], MAX_ENUM_STRING_SIZE);
    }
    copy_fields(d, pvd);
    d.size = n;
}

EventHolder::EventHolder(Event& e) : d_(e.data), h_(dispatcher_holder()) {
    PVDataHolder& h = h_;
    if (d_.size == 1) {
        if (!h.val || h.val.use_count() != 1) h.val.reset(new ZIRV_DATATYPE_UNION[1]);
        h.val[0] = d_.first;
    } else {
        std::swap(h.val, d_.cells);  // lent; the holder's own cell comes back with the destructor
    }
    const int states = std::clamp<int>(d_.noStr, 0, MAX_ENUM_STATES);
    for (int i = 0; i < states; ++i) std::memcpy(h.strs[i], d_.strs[i].data(), MAX_ENUM_STRING_SIZE);
    copy_fields(h, d_);
    h.size = d_.size;
}

EventHolder::~EventHolder() {
    if (d_.size != 1) std::swap(h_.val, d_.cells);
}

void Event::setCtrl(PVCtrlHolder& pvc) { copy_holder(ctrl, ctrlCells, pvc); }

Event* event_slot_begin(EventKind kind) {
    g_mutex.lock();
    if (g_stopped) {
        g_mutex.unlock();
        return nullptr;
    }
    try {
        if (!g_started) {
            g_thread = std::make_unique<std::thread>(run);
            g_thread_id = g_thread->get_id();
            g_started = true;
        }
        if (g_count == g_filled.size()) g_filled.emplace_back();
    } catch (...) {
        g_mutex.unlock();
        throw;
    }
    Event& e = g_filled[g_count];
    e.kind = kind;
    e.callback = nullptr;
    e.posted = g_keep_epoch.load(std::memory_order_acquire);
    e.handle = 0;
    e.status = 0;
    e.monid = 0;
    return &e;
}

void event_slot_end(bool commit) noexcept {
    bool wake = false;
    if (commit) {
        const size_t bytes = event_bytes(g_filled[g_count]);
        if ((g_bytes >= kBudget || g_indexed) && take_place(g_count, bytes)) {
            g_mutex.unlock();  // nothing new to deliver: the dispatcher has an event of this monitor to take
            return;
        }
        g_bytes += bytes;
        ++g_count;
        wake = g_sleeping;
        g_sleeping = false;  // one wake per sleep: later posts find it awake
        if (g_count < g_filled.size()) prefetch(g_filled[g_count], true);
    }
    g_mutex.unlock();
    if (wake) g_wake.notify_one();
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
        if (int e = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child)) {
            errno = e;
            PyErr_SetFromErrno(PyExc_OSError);
            throw PythonError();
        }
        g_hook_installed = true;
        return 0;
    } catch (...) {
        pass_thread_end();
        translate_exception();
        return -1;
    }
}

void monitor_keep(unsigned int monid, unsigned int handle, PyObject* cb) {
    auto it = g_kept.find(monid);
    if (it != g_kept.end()) drop(it);
    Py_INCREF(cb);
    g_kept.emplace(monid, Kept{cb, handle, true});
    KeptCount& count = g_kept_count[cb];
    if (count.monitors++ == 0) count.since = g_keep_epoch.fetch_add(1, std::memory_order_acq_rel) + 1;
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

bool monitor_callable_kept(void* p, unsigned long long posted) {
    auto c = g_kept_count.find(p);
    return c != g_kept_count.end() && posted >= c->second.since;
}
