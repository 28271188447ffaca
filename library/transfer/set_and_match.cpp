// The set-and-match engine: Instant<double>::setAndMatch, match, matchMany, setAndMatchMany,
// compareAndMatchMany, and the action texts of a game set-and-match (writeActionTexts). The facade's
// ZIRV::setAndMatchMany and ZIRV::gameSetAndMatch (facade/set_and_match.cpp) run them.
//
// Each operation writes its setpoints with a blocking put, then polls the readbacks' cached
// values every 20 us, readback after readback, until each lies within its band or the shared
// timeout passes. A readback channel without a monitor of its own gets a temporary one for the
// wait (so that monitor events keep its cache current), stopped before the operation returns;
// the put policies that the operation changes are put back as well. Every read and write of the
// engine asks for one element as its own request's count: the channels' client and cache counts,
// by which other threads and objects read, stay as they are.
//
// A readback counts as matched only when its cache read succeeded and its value lies within the
// band: a NaN, a failed read or a NaN band never match, and a wait that ends without every
// readback matched is a timeout (1034), also for a NaN timeout.
//
// Threads: the calling thread, which must not hold the interpreter lock; it blocks for up to
// `timeout` seconds plus the writes and monitor starts, or about one 100 ms slice past an
// interrupt of the caller (channel/interrupt.h), after which no further write or wait is begun
// and the operation reports 1034. No lock of its own: the engine's reads
// and writes take zirvMutex as instant.h says. One operation at a time per engine object (its
// `status` member carries the running status). Progress and failure lines go to std::cout.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <thread>

#include "channel/connect.h"
#include "channel/interrupt.h"
#include "model/element_convert.h"
#include "transfer/instant.h"

namespace {

enum class Op { Single, MatchMany, SetMany, Compare };

const char* signature(Op op) {
    switch (op) {
    case Op::Single:
        return "Instant<CTYPE>::setAndMatch(handleSet, dbrType, valSet, handleMatch, tolerance, timeout, printFlag)";
    case Op::MatchMany:
        return "Instant<CTYPE>::matchMany(const chtype dbrType, std::vector<CTYPE>valSet, std::vector<unsigned "
               "int>handleMatch, \t\t\tCTYPE tolerance, double timeout, bool printFlag)";
    case Op::SetMany:
        return "Instant<CTYPE>::setAndMatchMany(std::vector<unsigned int>handleSet, chtype, std::vector<CTYPE>valSet, "
               "std::vector<unsigned int>handleMatch, tolerance, timeout, printFlag)";
    default:
        return "Instant<CTYPE>::compareAndMatchMany(chtype, std::vector<CTYPE>valSet, std::vector<unsigned "
               "int>handleMatch, tolerance, timeout, printFlag)";
    }
}
const char* const kSetManySignature =
    "Instant<CTYPE>::setMany(vector<unsigned int>handleSet, chtype, vector<CTYPE>valSet)";

void location(int line, const char* sig) { std::cout << __FILE__ << "//" << line << "//" << sig << "\n"; }
#define LOCATION(sig) location(__LINE__, sig)

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count() / 1e6;
}

// A DBR_CHAR value as the engine compares it: truncated to int32, low 16 bits unsigned.
double charValue(double x) { return static_cast<uint16_t>(truncToInt32(x)); }

// One blocking put of one element, through a blocking put policy put back afterwards. The one
// element is the write's own count: the channel's client count, which other threads and objects
// read by, is not touched. Returns the write's status (also left in engine.status).
template <class E, class V>
int blockingPut(Instant<E>& engine, ZIRVStatus& cstat, const char* sig, unsigned int h, chtype dbr, const V* value) {
    ChannelRequestPolicy previous;
    engine.policyHelper.getChannelRequestPolicyPut(h, previous);
    ChannelRequestPolicy now;
    now.setPolicy(ZIRVNUM::FLUSH_AFTER_EACH_MESSAGE, ZIRVNUM::WAIT, ZIRVNUM::WITHOUT_CALLBACK);
    now.setHandler(nullptr);
    now.setCallbackStatus(1);
    engine.policyHelper.setChannelRequestPolicyPut(h, now);

    engine.status = engine.set(h, dbr, value, 1);
    if (engine.status != IZIRV_NORMAL) {
        LOCATION(sig);
        cstat.report(engine.status);
    }
    engine.policyHelper.setChannelRequestPolicyPut(h, previous);
    return engine.status;
}

struct Readback {
    unsigned int h = 0;
    double lower = 0, upper = 0;  // the band, both ends included
    double valGet = 0;            // latest readback
    bool readOk = false;          // the latest cache read succeeded
    bool matched = false;         // was within its band when its turn in the wait ended
    unsigned short nMonitors = 0; // monitors the channel had at entry
    unsigned int monitorID = 0;   // temporary monitor, 0 until started
    int statMonitor = 1;          // status of the temporary monitor's start
};

// One operation's state: created at entry, destroyed on every return path.
template <class T>
class Run {
public:
    Run(Instant<T>& engine, Op op, long dbrType, double tolerance, double timeout, bool printFlag)
        : e_(engine), op_(op), dbr_(dbrType), tol_(tolerance), timeout_(timeout), print_(printFlag) {}

    std::vector<unsigned int> set;  // setpoint handles (only named in reports for Compare)
    std::vector<double> val;        // setpoint k is the target of readback k
    std::vector<Readback> rb;

    int single() {
        e_.status = IZIRV_NORMAL;
        Readback& r = rb[0];
        if (!connected(set[0]) || !connected(r.h)) {
            LOCATION(sig());
            std::cout << "NOT ALL CHANNELS CONNECTED: \n";
            unsigned int h = !connected(set[0]) ? set[0] : r.h;
            e_.helper.printHandle(h);
            return e_.status = e_.helper.getStatus(h);
        }
        if (print_)
            std::cout << "SETTING  PV=" << pv(set[0]) << " to " << num(val[0]) << "\n"
                      << "READBACK PV=" << pv(r.h) << " tolerance= " << std::fabs(tol_) << "\n"
                      << "TIME ALLOWED FOR MATCH " << timeout_ << " (sec) \n";
        prepare(0);
        if (r.nMonitors == 0) startMonitor(r);
        if (!stopped()) blockingPut(e_, cstat_, sig(), set[0], static_cast<chtype>(dbr_), &val[0]);
        start_ = Clock::now();
        return waitAndEnd();
    }

    int many() {
        e_.status = IZIRV_NORMAL;
        const bool writes = op_ == Op::SetMany;
        if (!checkConnected()) return e_.status;
        if (print_) listing();
        for (size_t i = 0; i < rb.size(); ++i) prepare(i);
        for (size_t i = 0; i < rb.size(); ++i) {
            if (stopped()) {
                rb[i].statMonitor = EZIRV_TIMEOUT;  // not started: nothing to stop at the end
                continue;
            }
            if (rb[i].nMonitors == 0) startMonitor(rb[i]);  // the readback's monitor is in place first
            if (writes && !stopped()) blockingPut(e_, cstat_, sig(), set[i], static_cast<chtype>(dbr_), &val[i]);
        }
        start_ = Clock::now();
        return waitAndEnd();
    }

private:
    Instant<T>& e_;
    const Op op_;
    const long dbr_;
    const double tol_, timeout_;
    const bool print_;
    Connect connect_;  // starts and stops the temporary monitors only
    ZIRVStatus cstat_;
    Clock::time_point start_;
    double elapsed_ = 0, lastReport_ = 0;
    bool stop_ = false;  // the caller was interrupted (channel/interrupt.h): no more waits

    // Whether the caller has been interrupted. Asked only after a step failed (a wait that ran
    // into its deadline, or one that an interrupt ended): asking takes the interpreter lock.
    bool stopped() {
        if (!stop_ && e_.status != IZIRV_NORMAL) stop_ = channel::interrupted();
        return stop_;
    }

    const char* sig() const { return signature(op_); }
    bool isChar() const { return dbr_ == DBR_CHAR; }
    bool connected(unsigned int h) { return e_.helper.isChannelConnected(h); }
    // Names as copies: the helper's own name buffer is overwritten by its next look-up.
    std::string pv(unsigned int h) const { return e_.helper.getPVFromHandleAsString(h); }
    std::string setPv(size_t k) const { return k < set.size() ? pv(set[k]) : std::string(); }

    // Values as the reports show them: DBR_CHAR ones as unsigned 16-bit, but in matchMany.
    struct Shown {
        double x;
        bool asChar;
    };
    friend std::ostream& operator<<(std::ostream& o, Shown s) {
        return s.asChar ? o << static_cast<uint16_t>(truncToInt32(s.x)) : o << s.x;
    }
    Shown num(double x) const { return {x, isChar() && op_ != Op::MatchMany}; }

    // Many-channel connection check: every unconnected channel is shown; false when any was.
    bool checkConnected() {
        for (size_t i = 0; i < rb.size(); ++i) {
            const bool setDown = op_ == Op::SetMany && !connected(set[i]);
            const bool matchDown = !connected(rb[i].h);
            if (!setDown && !matchDown) continue;
            LOCATION(sig());
            std::cout << "NOT ALL CHANNELS CONNECTED: \n";
            for (unsigned int h : {setDown ? set[i] : 0u, matchDown ? rb[i].h : 0u}) {
                if (!h) continue;
                e_.helper.printHandle(h);
                e_.status = e_.helper.getStatus(h);
            }
        }
        return e_.status == IZIRV_NORMAL;
    }

    void listing() {
        if (op_ != Op::MatchMany) LOCATION(sig());
        for (size_t i = 0; i < rb.size(); ++i) {
            if (op_ == Op::MatchMany)
                std::cout << "SET VALUE IS = " << num(val[i]) << "\n"
                          << "READBACK PV=" << pv(rb[i].h) << "  tolerance= " << std::fabs(tol_) << "\n";
            else
                std::cout << (op_ == Op::Compare ? "SETTING  PV= " : "SETTING  PV=") << setPv(i) << " to "
                          << num(val[i]) << "\n"
                          << "READBACK PV=" << pv(rb[i].h) << " tolerance= " << std::fabs(tol_) << "\n";
            std::cout << "TIME ALLOWED FOR MATCH IS " << timeout_ << " (sec) \n";
        }
    }

    // The band of target k and the channel's monitor count at entry.
    void prepare(size_t k) {
        Readback& r = rb[k];
        const double value = val[k];
        if (dbr_ == DBR_SHORT || dbr_ == DBR_ENUM || dbr_ == DBR_LONG) {
            const double t = std::fabs(static_cast<double>(truncToInt32(tol_)));
            r.lower = value - t;
            r.upper = value + t;
        } else if (isChar()) {
            // Signed arithmetic: a band reaching below 0 must not wrap round to a huge number.
            const int t = static_cast<uint16_t>(truncToInt32(tol_));
            const int v = static_cast<int>(charValue(value));
            r.lower = v - t;
            r.upper = v + t;
        } else {
            const double t = std::fabs(tol_);
            r.lower = value - t;
            r.upper = value + t;
        }
        std::vector<MonitorPolicy> monitors;
        e_.helper.getMonitorPolicyVector(r.h, monitors);
        r.nMonitors = static_cast<unsigned short>(monitors.size());
    }

    // A blocking read of the first element (which also fills the cache) and a temporary monitor
    // on a readback that has none.
    void startMonitor(Readback& r) {
        T v{};
        short alarmStatus = 0, alarmSeverity = 0;
        epicsTimeStamp ts{};
        e_.status = e_.get(r.h, dbr_, &v, alarmStatus, alarmSeverity, ts, 1);
        if (e_.status == IZIRV_NORMAL) r.valGet = v;
        if (e_.status != IZIRV_NORMAL) {
            LOCATION(sig());
            cstat_.report(e_.status);
        }
        ChannelOpenPolicy& policy = connect_.channelMonitorPolicy;
        const auto saved = policy.getWhenToFlushSendBuffer();
        policy.setWhenToFlushSendBuffer(ZIRVNUM::FLUSH_NOW);
        r.statMonitor = connect_.monitorStart(r.h, r.monitorID);
        if (r.statMonitor != IZIRV_NORMAL) {
            LOCATION(sig());
            cstat_.report(r.statMonitor);
        } else if (print_) {
            if (op_ == Op::Single || op_ == Op::MatchMany)
                std::cout << "MONITOR STARTED WITH ID=" << r.monitorID << "\n";
            else
                std::cout << "MONITOR NOW IN PLACE FOR READBACK CHANNEL " << pv(r.h) << " WITH ID=" << r.monitorID << "\n";
        }
        policy.setWhenToFlushSendBuffer(saved);
    }

    void readCache(Readback& r, bool zeroFirst) {
        T v = zeroFirst ? T{} : static_cast<T>(r.valGet);
        short alarmStatus = 0, alarmSeverity = 0;
        epicsTimeStamp ts{};
        e_.status = e_.getCache(r.h, dbr_, &v, alarmStatus, alarmSeverity, ts, 1);  // the first element
        r.readOk = e_.status == IZIRV_NORMAL;
        r.valGet = isChar() ? charValue(v) : static_cast<double>(v);
    }

    bool within(const Readback& r) const { return r.readOk && r.lower <= r.valGet && r.valGet <= r.upper; }

    void progress(size_t i) {
        if (op_ == Op::Single) {
            std::cout << "SET VALUE " << num(val[0]) << " CURRENT VALUE " << num(rb[0].valGet) << " TimeElapsed "
                      << elapsed_ << " (sec) \n";
            return;
        }
        (void)i;
        for (size_t k = 0; k < rb.size(); ++k) {
            readCache(rb[k], false);
            if (within(rb[k])) continue;
            if (op_ == Op::MatchMany)
                std::cout << "REPORTING ON: " << pv(rb[k].h) << " SET VALUE= " << num(val[k])
                          << " WHILE CURRENT READBACK VALUE=" << num(rb[k].valGet);
            else
                std::cout << "REPORTING " << setPv(k) << " SET VALUE=" << num(val[k]) << "; READBACK " << pv(rb[k].h)
                          << " HAS CURRENT VALUE=" << num(rb[k].valGet);
            std::cout << " TimeElapsed " << elapsed_ << " (sec) \n";
        }
    }

    void finalLine(size_t k) {
        const Readback& r = rb[k];
        if (op_ == Op::Single)
            std::cout << "GAME SET AND MATCH: SET VALUE= " << num(val[0]) << " LAST VALUE READ= " << num(r.valGet);
        else if (op_ == Op::MatchMany)
            std::cout << "GAME SET AND MATCH: " << " SET VALUE= " << num(val[k]) << " // " << pv(r.h)
                      << " READBACK VALUE= " << num(r.valGet);
        else
            std::cout << "GAME SET AND MATCH: " << setPv(k) << " SET VALUE= " << num(val[k]) << " // " << pv(r.h)
                      << " READBACK VALUE= " << num(r.valGet);
        std::cout << " TimeElapsed " << elapsed_ << " (sec) \n";
    }

    // First cache reads, the wait, the verdict, and putting back what the operation changed.
    int waitAndEnd() {
        const bool zero = op_ != Op::Single;
        for (Readback& r : rb) {
            readCache(r, zero);
            if (e_.status != IZIRV_NORMAL) {
                LOCATION(sig());
                cstat_.report(e_.status);
            }
            if (print_) {
                if (op_ == Op::MatchMany) LOCATION(sig());
                std::cout << "Current Cached Value = " << num(r.valGet) << "\n"
                          << "Lower/Upper Target Values = " << num(r.lower) << " and " << num(r.upper) << "\n";
            }
        }
        elapsed_ = secondsSince(start_);
        lastReport_ = 0;

        // Readback after readback; all share start_, so a later one waits only for what is left.
        // From its first slice on the wait asks once a slice whether the caller is interrupted,
        // and ends as at its timeout if so.
        const double slice = std::chrono::duration<double>(channel::kInterruptSlice).count();
        double nextAsk = slice;
        bool all = true;
        for (size_t i = 0; i < rb.size(); ++i) {
            while (!stop_ && !within(rb[i]) && timeout_ > elapsed_) {
                readCache(rb[i], zero);
                elapsed_ = secondsSince(start_);
                if (print_ && elapsed_ - lastReport_ > 1.0 && e_.status == IZIRV_NORMAL) {
                    progress(i);
                    lastReport_ = elapsed_;
                }
                if (elapsed_ >= nextAsk) {
                    stop_ = channel::interrupted();
                    nextAsk = secondsSince(start_) + slice;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
            rb[i].matched = within(rb[i]);
            all = all && rb[i].matched;
        }

        if (stop_) {
            e_.status = EZIRV_TIMEOUT_SET_AND_MATCH;  // ended by the interrupt, which the caller raises
        } else if (!(elapsed_ < timeout_) || !all) {
            std::cout << "*****TIMEOUT REACHED****** AFTER " << timeout_ << " (sec) \n";
            if (op_ == Op::SetMany || op_ == Op::Compare)
                std::cout << "*****NOT ALL READBACK CHANNELS REACHED THEIR DESIRED VALUES WITHIN THE GIVEN TOLERANCE "
                             "AND TIME PERIOD*****\n";
            e_.status = EZIRV_TIMEOUT_SET_AND_MATCH;
        } else if (print_) {
            for (size_t k = 0; k < rb.size(); ++k) {
                readCache(rb[k], zero);
                finalLine(k);
            }
        }

        for (Readback& r : rb) {
            const bool temporary = r.nMonitors == 0 && r.statMonitor == IZIRV_NORMAL &&
                                   (op_ != Op::Single || r.monitorID != 0);
            if (!temporary) continue;
            if (op_ == Op::MatchMany)
                std::cout << "STOPPING MONITOR WITH ID =" << r.monitorID << "\n";
            else if (op_ == Op::Single)
                std::cout << "STOPPED MONITOR WITH ID =" << r.monitorID << "\n";
            else if (print_)
                std::cout << "MONITOR NOW STOPPED FOR READBACK CHANNEL " << pv(r.h) << " WITH ID =" << r.monitorID << "\n";
            const int stopped = connect_.monitorStop(r.h, r.monitorID);
            if (e_.status == IZIRV_NORMAL) e_.status = stopped;
        }
        std::cout.flush();
        return e_.status;
    }
};

std::vector<Readback> readbacks(const std::vector<unsigned int>& handles) {
    std::vector<Readback> rb(handles.size());
    for (size_t i = 0; i < handles.size(); ++i) rb[i].h = handles[i];
    return rb;
}

}  // namespace

template <class T>
int Instant<T>::setAndMatch(unsigned int handleSet, long dbrType, double valSet, unsigned int handleMatch,
                            double tolerance, double timeout, bool printFlag) {
    Run<T> run(*this, Op::Single, dbrType, tolerance, timeout, printFlag);
    run.set = {handleSet};
    run.val = {valSet};
    run.rb = readbacks({handleMatch});
    return run.single();
}

template <class T>
int Instant<T>::match(long dbrType, double valSet, unsigned int handleMatch, double tolerance, double timeout,
                      bool printFlag) {
    return matchMany(dbrType, std::vector<double>{valSet}, std::vector<unsigned int>{handleMatch}, tolerance, timeout,
                     printFlag);
}

template <class T>
int Instant<T>::matchMany(long dbrType, std::vector<double> valSet, std::vector<unsigned int> handleMatch,
                          double tolerance, double timeout, bool printFlag) {
    if (valSet.size() != handleMatch.size()) return status = EZIRV_HANDLE_MISMATCH_SET_AND_MATCH;
    Run<T> run(*this, Op::MatchMany, dbrType, tolerance, timeout, printFlag);
    run.val = std::move(valSet);
    run.rb = readbacks(handleMatch);
    return run.many();
}

template <class T>
int Instant<T>::setAndMatchMany(std::vector<unsigned int> handleSet, long dbrType, std::vector<double> valSet,
                                std::vector<unsigned int> handleMatch, double tolerance, double timeout,
                                bool printFlag) {
    if (handleSet.size() != valSet.size() || handleSet.size() != handleMatch.size())
        return status = EZIRV_HANDLE_MISMATCH_SET_AND_MATCH;
    Run<T> run(*this, Op::SetMany, dbrType, tolerance, timeout, printFlag);
    run.set = std::move(handleSet);
    run.val = std::move(valSet);
    run.rb = readbacks(handleMatch);
    return run.many();
}

template <class T>
int Instant<T>::compareAndMatchMany(std::vector<unsigned int> handleSet, long dbrType, std::vector<double> valSet,
                                    std::vector<unsigned int> handleMatch, double tolerance, double timeout,
                                    bool printFlag) {
    if (valSet.size() != handleMatch.size()) return status = EZIRV_HANDLE_MISMATCH_SET_AND_MATCH;
    Run<T> run(*this, Op::Compare, dbrType, tolerance, timeout, printFlag);
    run.set = std::move(handleSet);
    run.val = std::move(valSet);
    run.rb = readbacks(handleMatch);
    return run.many();
}

// Set-and-match exists for the double engine only.
template int Instant<double>::setAndMatch(unsigned int, long, double, unsigned int, double, double, bool);
template int Instant<double>::match(long, double, unsigned int, double, double, bool);
template int Instant<double>::matchMany(long, std::vector<double>, std::vector<unsigned int>, double, double, bool);
template int Instant<double>::setAndMatchMany(std::vector<unsigned int>, long, std::vector<double>,
                                              std::vector<unsigned int>, double, double, bool);
template int Instant<double>::compareAndMatchMany(std::vector<unsigned int>, long, std::vector<double>,
                                                  std::vector<unsigned int>, double, double, bool);

int writeActionTexts(Instant<char[40]>& text, const std::vector<unsigned int>& handleAction,
                     const std::vector<std::string>& valAction) {
    text.status = IZIRV_NORMAL;
    ZIRVStatus cstat;
    if (handleAction.size() != valAction.size() || handleAction.empty()) return text.status;
    for (unsigned int h : handleAction) {
        if (text.helper.isChannelConnected(h)) continue;
        LOCATION(kSetManySignature);
        std::cout << "NOT ALL CHANNELS CONNECTED: \n";
        text.helper.printHandle(h);
        text.status = text.helper.getStatus(h);
    }
    if (text.status != IZIRV_NORMAL) return text.status;
    for (size_t i = 0; i < handleAction.size(); ++i) {
        char cell[40];
        trimBlanks(valAction[i].c_str(), cell);
        blockingPut(text, cstat, kSetManySignature, handleAction[i], DBR_STRING, &cell);
    }
    return text.status;
}
