#pragma once
// Delivery of library events to Python.
//
// The library calls the exported callback functions on libca's threads (or on a Python thread
// inside a pend call). Those threads must never wait for the interpreter lock: a busy
// interpreter would stall a Channel Access circuit, and a callback that calls back into
// CyZirv could deadlock against them. So an exported function only copies its arguments into
// an Event and posts it; ONE dispatcher thread takes the interpreter lock, delivers the
// events in arrival order (deliver_event, exported_callbacks.cpp) and reports any Python
// error without letting it go further.
//
// An Event holds no Python object (it is built without the lock). A raw callable pointer that
// the library passed back is checked at delivery against the callables the module still keeps
// (monitor_callable_kept, or the connection registry): a callable the module has let go of —
// possibly freed — is never called.
//
// The queue reuses its slots: an exported function writes into a slot that an earlier event
// used (a data event's cells and enum states keep their room; a name is the text kept for its
// handle), so that a steady stream of events allocates nothing. A data event carries only what its record is made
// of (EventData), not the library's whole holder: the dispatcher puts that back into a holder
// of its own (EventHolder) to convert it. The dispatcher swaps the filled slots out in one step and
// delivers them without the queue mutex; the poster wakes it only when it sleeps, and after
// letting go of the mutex. After a delivery the dispatcher looks for more events half a
// millisecond later (2 ms under a stream of 50,000 events a second or more) before it goes to
// sleep: under a steady stream it wakes on its own clock and no poster pays for waking it (an
// event then waits at most that long).
//
// A monitor faster than its callable does not grow the queue without bound: the queue has a
// budget on what its events hold (kBudget: slots and cells). Under it every event is queued. Over
// it, a monitor event whose monitor (the kind, callable or monitor id, and handle of the event)
// still has an event queued takes that event's place: its value, alarms and stamp, the newest,
// are delivered where the older one would have been. So over the budget no monitor adds more
// than one event to the queue, a monitor with nothing queued loses no event, events of different
// monitors keep their order, and a callable ends on the latest value, as a Channel Access server
// merges a subscription's events for a client that cannot keep up. Other events are never
// merged.
//
// Shutdown: event_dispatch_install registers an exit hook (atexit) that stops delivery, drops
// the queued events and joins the dispatcher before the interpreter starts to finalise, then
// closes the interpreter lock's exit gate (py_ref.h: a thread still inside a call parks at its
// end); events posted afterwards are dropped. It also registers fork handlers: a forked child has
// no dispatcher thread, queues nothing, and its exit hook joins nothing.
#include <Python.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "model/holders.h"

// One per exported callback function.
enum class EventKind : unsigned char {
    MonitorPointer,   // cy_event_handler_wrapper
    MonitorData,      // cy_data_event_handler_wrapper
    CtrlData,         // cy_ctrl_event_handler_wrapper
    ConnectPointer,   // cy_connect_handler_wrapper
    MonitorId,        // py_cb_handle_monid_wrapper
    GetDone,          // py_cb_handle_get_wrapper
    PutDone,          // py_cb_handle_put_wrapper
    ConnectName,      // py_cb_handle_connect_wrapper
    HandleOnly,       // py_cb_handle_wrapper
    Open,             // py_cb_handle_open_wrapper
    PvData,           // py_cb_wrapper
    PvCtrl,           // py_cb_ctrl_wrapper
};

// The fields of a data holder that the module's record of it (pvdata_from_holder: values, enum
// texts, status, alarms, time stamp, pulse id) is made of, and its cells. The rest of a holder
// (names, typed caches, converters) no record reads.
struct EventData {
    ZIRV_DATATYPE dataType = ZIRV_NO_ACCESS;
    ZIRV_DATATYPE dataTypeNative = ZIRV_NO_ACCESS;
    unsigned int size = 1;  // at least 1
    unsigned int nelem = 1;
    int status = 1;
    short alarmStatus = 0;
    short alarmSeverity = 0;
    short noStr = 0;  // as the holder had it; `strs` has the states within 0..MAX_ENUM_STATES
    epicsTimeStamp ts = {0, 0};
    unsigned long long beamEventNo = 0;
    ZIRV_DATATYPE_UNION first = {};  // the cell of a one-cell event
    std::shared_ptr<ZIRV_DATATYPE_UNION[]> cells;  // those of a larger one: own, never the library's shared ones
    unsigned int cellsAllocated = 0;
    std::vector<std::array<char, MAX_ENUM_STRING_SIZE>> strs;
};

// One queue slot. Only the fields of the event's kind are meaningful; the cells and the control
// holder belong to the slot and are kept for its next event. Aligned to a cache line: what the
// dispatcher reads of an event (kind to `data.first`) lies in its first two lines.
struct alignas(64) Event {
    EventKind kind = EventKind::HandleOnly;
    void* callback = nullptr;  // the library's raw callable pointer (cy_... kinds)
    // The keepers' epoch when the event was posted: a callable kept since a later epoch is another
    // object at the address of one let go of meanwhile, not the callable this event was for.
    unsigned long long posted = 0;
    unsigned int handle = 0;
    int status = 0;
    unsigned long monid = 0;
    // The name of the kinds that carry one (kept from the slot's last event otherwise): the text
    // kept for the handle while its events bring the same name, so that the dispatcher knows it
    // by its address and never reads it again (see setName).
    std::shared_ptr<const std::string> pvname;
    EventData data;
    std::unique_ptr<PVCtrlHolder> ctrl;  // own cells: never shares the library's buffer
    unsigned int ctrlCells = 0;  // cells allocated for ctrl (its `size` is the event's)

    Event();
    ~Event();
    Event(Event&&) noexcept;
    Event& operator=(Event&&) noexcept;

    // The event's PV name (the kinds that carry one), once `handle` is set. The queue keeps one
    // text per handle, compared with each name posted for it and replaced when they differ; the
    // slot points to it. Under the queue mutex (fill).
    void setName(const std::string& name);
    // Copies of the library's holders into this slot: the fields its record reads (every field
    // of a control holder), and the cells into the slot's own array (reused when large enough;
    // cells the holder alone held are taken instead), so a later refill of the library's buffer
    // cannot change a queued event. The holder keeps its fields (it is not const so that its
    // cells can be taken, or set aside without touching their reference count). Any thread, no
    // Python.
    void setData(PVDataHolder& pvd);
    void setCtrl(PVCtrlHolder& pvc);
};

// The data of a MonitorData or PvData event as a holder while this lives: the dispatcher's own
// holder, with the event's fields and cells (lent by the slot, given back on destruction). The
// holder's other fields are a fresh holder's. Dispatcher thread, interpreter lock held; one at a
// time.
class EventHolder {
public:
    explicit EventHolder(Event& e);
    ~EventHolder();
    EventHolder(const EventHolder&) = delete;
    EventHolder& operator=(const EventHolder&) = delete;
    PVDataHolder& get() { return h_; }

private:
    EventData& d_;
    PVDataHolder& h_;
};

// Posts one event: fill(slot) writes the event into a reused slot (kind, handle and the other
// scalars are reset beforehand; the slot's text is its last event's: fill sets it with setName).
// Any thread, no lock held by the caller that Python code could also want. Never waits for the interpreter lock; holds the
// queue mutex while fill runs, so fill must be short and must not post. Starts the dispatcher
// on first use. Dropped once delivery has stopped (exit hook); an exception from fill drops the
// event and propagates.
template <class Fill>
void event_post(EventKind kind, Fill&& fill);

// Defined by exported_callbacks.cpp: does the work of one event. Runs on the dispatcher
// thread with the interpreter lock held; a Python error it leaves set is reported by the
// dispatcher under context_of(kind).
void deliver_event(Event& e);
const char* event_context(EventKind kind);  // "PyZirv.cy_event_handler_wrapper", ...

// Reports the Python error that is set, as a callback's error: its traceback is printed to
// standard error (and kept as sys.last_*), then it is reported once more as unraisable with
// the context text. Clears it. Interpreter lock held. Never exits the process (SystemExit in a
// callback is reported like any other error).
void report_callback_error(const char* context);

// Registers the exit hook and the fork handlers (once; later calls do nothing). Interpreter lock held.
// Returns 0, or -1 with an error set.
int event_dispatch_install(PyObject* module = nullptr);

// ---- Callables the library holds as raw pointers --------------------------------------------
// One strong reference per started monitor, released only when that monitor is stopped, so
// that a callable (a lambda, say) lives while the library may still pass its pointer back.
// All of these: interpreter lock held.

// Keeps cb for monitor `monid` on `handle`, before the library is asked to start it. Until
// monitor_started(monid) the reference is not released by monitor_release_stopped: the
// library may not list the monitor yet while another thread starts it.
void monitor_keep(unsigned int monid, unsigned int handle, PyObject* cb);
void monitor_started(unsigned int monid);
// Releases the reference of one monitor (nothing when it has none).
void monitor_release(unsigned int monid);
// Releases the references of the monitors of `handle` whose ids are not in `running` (the ids
// the library still reports for the channel); returns the released ids.
std::vector<unsigned int> monitor_release_stopped(unsigned int handle, const std::vector<unsigned int>& running);
// The handles of the monitors holding references, each once.
std::vector<unsigned int> monitor_kept_handles();
// Releases every reference.
void monitor_release_all();
// True when p is a callable kept for a running monitor, and kept since before the event was
// posted (Event::posted): an address reused by a newer callable is not taken for the old one.
bool monitor_callable_kept(void* p, unsigned long long posted);

// ---- event_post ------------------------------------------------------------------------------
// The queue mutex is held from event_slot_begin to event_slot_end.
Event* event_slot_begin(EventKind kind);  // nullptr (mutex released) once delivery has stopped
void event_slot_end(bool commit) noexcept;  // publishes the slot when commit; releases, wakes

template <class Fill>
void event_post(EventKind kind, Fill&& fill) {
    Event* e = event_slot_begin(kind);
    if (!e) return;
    try {
        fill(*e);
    } catch (...) {
        event_slot_end(false);
        throw;
    }
    event_slot_end(true);
}
