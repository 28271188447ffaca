// The floor of the benchmarks: libca driven directly, no Python. One program, one mode a call:
//
//     ca_floor read <scalar pv> <waveform pv> <scalar reads> <waveform reads>
//         "scalar_get_s <s>" and "waveform_read_s <s>": a blocking DBR_DOUBLE get of one element
//         (ca_get + ca_pend_io) and a DBR_DOUBLE read of the waveform's whole native count into
//         one buffer.
//     ca_floor write <pv> <puts>
//         "scalar_put_s <s>" and "scalar_put_completed_s <s>": ca_array_put_callback of one
//         DBR_DOUBLE then ca_flush_io, not waited for (the clock stops once every put has
//         completed), and the same waiting for each completion. Values alternate so that every
//         put processes the record.
//     ca_floor writer <pv> <seconds> <puts per second>
//         puts 1, 2, ..., 50, 1, 2, ... (inside the record's drive limits), paced to the given
//         rate (0: as fast as the server takes them): every put changes the value, so every put
//         posts an event.
//     ca_floor counter <pv> <warm-up s> <seconds>
//         counts DBR_TIME_DOUBLE events after the warm-up; prints "events_per_s <n>" and
//         "cpu_per_event_s <s>": the CPU time of the whole process (every libca thread) over the
//         window, divided by the events of the window.
//     ca_floor many <prefix> <n> <repeats>
//         "connect_many_s <s>": creating the n channels <prefix>:MANY:0000 ... and one ca_pend_io
//         until all are connected; "read_many_s <s>": one DBR_DOUBLE ca_array_get per channel and
//         one ca_pend_io for all, averaged over the repeats.
//     ca_floor live <prefix> <n> <circuit pv>
//         connects and reads (DBR_DOUBLE) <circuit pv> first, so that the circuit to the server is
//         up, then prints "connect_live_s <s>": creating the n channels as "many" does and one
//         ca_pend_io until all are connected; and "rss_per_channel_b <b>": the growth of the
//         resident set from before those creates to after one DBR_TIME_DOUBLE get with a callback
//         of every channel (the record copied into the program's own array, as a client keeps
//         its values), divided by n.
//     ca_floor reads <prefix> <n>
//         connects the n channels as "many" does, prints "ready", then for each line
//         "<warm> <k> [same]" on standard input makes warm batch reads as "many" does that warm
//         up, then k more each timed on its own, and prints "read_many_s <s1> ... <sk>"; ends at
//         the end of input. With "same" each read makes the requests PyZirv's batch read makes:
//         one DBR_TIME_DOUBLE ca_array_get_callback per channel, whose callback copies the record
//         under a lock and counts down, one flush, and a wait for the last callback.
//         The caller alternates blocks of its own reads with blocks of these on one server, with
//         no client starting or exiting between, and sums up both sides' blocks alike.
//
// Exits 1 when a channel does not connect, 2 on a wrong call.
#include <cadef.h>
#include <epicsEvent.h>
#include <epicsMutex.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

chid connect(const char* name) {
    chid ch = nullptr;
    if (ca_create_channel(name, nullptr, nullptr, CA_PRIORITY_DEFAULT, &ch) != ECA_NORMAL ||
        ca_pend_io(5.0) != ECA_NORMAL) {
        std::fprintf(stderr, "cannot connect %s\n", name);
        std::exit(1);
    }
    return ch;
}

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

template <class F>
double seconds_per(int n, F f) {
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) f();
    return since(t0) / n;
}

void read_mode(char** argv) {
    chid scalar = connect(argv[0]);
    chid wave = connect(argv[1]);
    const unsigned long count = ca_element_count(wave);
    std::vector<double> buffer(count);
    double value = 0;

    const double get_s = seconds_per(std::atoi(argv[2]), [&] {
        ca_get(DBR_DOUBLE, scalar, &value);
        ca_pend_io(5.0);
    });
    const double wave_s = seconds_per(std::atoi(argv[3]), [&] {
        ca_array_get(DBR_DOUBLE, count, wave, buffer.data());
        ca_pend_io(10.0);
    });
    std::printf("scalar_get_s %.9g\nwaveform_read_s %.9g\n", get_s, wave_s);
}

epicsEventId done;
std::atomic<int> pending{0};  // puts sent, completion not yet seen (one thread sends, one completes)
void completed(event_handler_args) {
    if (pending.fetch_sub(1) == 1) epicsEventSignal(done);
}

void write_mode(char** argv) {
    done = epicsEventMustCreate(epicsEventEmpty);
    chid ch = connect(argv[0]);
    const int n = std::atoi(argv[1]);
    auto send = [&](double v) {
        pending.fetch_add(1);
        ca_array_put_callback(DBR_DOUBLE, 1, ch, &v, completed, nullptr);
        ca_flush_io();
    };
    auto per_put = [&](bool wait_each) {
        const auto t0 = Clock::now();
        for (int i = 0; i < n; ++i) {
            send((i & 1) ? 1.25 : 2.5);
            if (wait_each) epicsEventWait(done);
        }
        if (!wait_each) epicsEventWait(done);
        return since(t0) / n;
    };
    send(0.5);
    epicsEventWait(done);
    const double sent = per_put(false);
    const double completed_s = per_put(true);
    std::printf("scalar_put_s %.9g\nscalar_put_completed_s %.9g\n", sent, completed_s);
}

void writer_mode(char** argv) {
    chid ch = connect(argv[0]);
    const auto t0 = Clock::now();
    const auto end = t0 + std::chrono::duration<double>(std::atof(argv[1]));
    const double rate = std::atof(argv[2]);
    double v = 0;
    long sent = 0;
    while (Clock::now() < end) {
        for (int i = 0; i < 50; ++i) {
            v = v >= 50 ? 1 : v + 1;
            ca_put(DBR_DOUBLE, ch, &v);
        }
        sent += 50;
        ca_pend_io(5.0);  // waits for nothing but flushes and lets the circuit breathe
        if (rate > 0) std::this_thread::sleep_until(t0 + std::chrono::duration_cast<Clock::duration>(
                                                              std::chrono::duration<double>(sent / rate)));
    }
}

double cpu_seconds() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

std::atomic<long> events{0};
void on_event(event_handler_args) { events.fetch_add(1, std::memory_order_relaxed); }

void counter_mode(char** argv) {
    chid ch = connect(argv[0]);
    evid ev;
    ca_create_subscription(DBR_TIME_DOUBLE, 1, ch, DBE_VALUE | DBE_LOG | DBE_ALARM, on_event, nullptr, &ev);
    ca_flush_io();
    std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(argv[1])));
    const long before = events.load();
    const double cpu0 = cpu_seconds();
    const double window = std::atof(argv[2]);
    std::this_thread::sleep_for(std::chrono::duration<double>(window));
    const long n = events.load() - before;
    const double cpu = cpu_seconds() - cpu0;
    std::printf("events_per_s %.1f\ncpu_per_event_s %.9g\n", n / window, n ? cpu / n : 0.0);
}

// The n channels <prefix>:MANY:0000 ..., all connected (one ca_pend_io), and the seconds that took.
double connect_many(const char* prefix, int n, std::vector<chid>& chans) {
    chans.assign(n, nullptr);
    char name[256];
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        std::snprintf(name, sizeof name, "%s:MANY:%04d", prefix, i);
        ca_create_channel(name, nullptr, nullptr, CA_PRIORITY_DEFAULT, &chans[i]);
    }
    if (ca_pend_io(30.0) != ECA_NORMAL) {
        std::fprintf(stderr, "not all %d channels connected\n", n);
        std::exit(1);
    }
    return since(t0);
}

// One batch read of every channel: one DBR_DOUBLE ca_array_get each, one ca_pend_io.
void read_all(std::vector<chid>& chans, std::vector<double>& values) {
    for (size_t i = 0; i < chans.size(); ++i) ca_array_get(DBR_DOUBLE, 1, chans[i], &values[i]);
    ca_pend_io(10.0);
}

// The same batch read made as PyZirv's batch read makes its requests (see "reads ... same").
struct SameRequests {
    std::vector<dbr_time_double> records;
    epicsMutexId lock = epicsMutexMustCreate();
    epicsEventId all = epicsEventMustCreate(epicsEventEmpty);
    std::atomic<size_t> remaining{0};
};
SameRequests* same_requests = nullptr;  // the batch whose replies are out

void same_reply(event_handler_args a) {
    SameRequests& b = *same_requests;
    if (a.status == ECA_NORMAL && a.dbr) {
        epicsMutexLock(b.lock);
        b.records[reinterpret_cast<uintptr_t>(a.usr)] = *static_cast<const dbr_time_double*>(a.dbr);
        epicsMutexUnlock(b.lock);
    }
    if (b.remaining.fetch_sub(1) == 1) epicsEventSignal(b.all);
}

void read_all_same(std::vector<chid>& chans, SameRequests& b) {
    b.records.resize(chans.size());
    b.remaining = chans.size();
    same_requests = &b;
    for (size_t i = 0; i < chans.size(); ++i)
        ca_array_get_callback(DBR_TIME_DOUBLE, 1, chans[i], same_reply, reinterpret_cast<void*>(uintptr_t(i)));
    ca_flush_io();
    epicsEventMustWait(b.all);
}

// Seconds per batch read, averaged over the repeats.
double read_many(std::vector<chid>& chans, int repeats) {
    std::vector<double> values(chans.size());
    return seconds_per(repeats, [&] { read_all(chans, values); });
}

void many_mode(char** argv) {
    std::vector<chid> chans;
    const double connect_s = connect_many(argv[0], std::atoi(argv[1]), chans);
    const double read_s = read_many(chans, std::atoi(argv[2]));
    std::printf("connect_many_s %.9g\nread_many_s %.9g\n", connect_s, read_s);
}

// The resident set of this process in bytes.
double rss_bytes() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return double(resident) * double(sysconf(_SC_PAGESIZE));
}

void live_mode(char** argv) {
    chid circuit = connect(argv[2]);
    double value = 0;
    ca_get(DBR_DOUBLE, circuit, &value);
    ca_pend_io(5.0);
    const int n = std::atoi(argv[1]);
    const double rss0 = rss_bytes();
    std::vector<chid> chans;
    const double connect_s = connect_many(argv[0], n, chans);
    SameRequests reads;
    read_all_same(chans, reads);
    const double rss1 = rss_bytes();
    std::printf("connect_live_s %.9g\nrss_per_channel_b %.9g\n", connect_s, (rss1 - rss0) / n);
}

void reads_mode(char** argv) {
    std::vector<chid> chans;
    connect_many(argv[0], std::atoi(argv[1]), chans);
    std::printf("ready\n");
    std::fflush(stdout);
    std::vector<double> values(chans.size());
    SameRequests same;
    std::vector<double> took;
    char line[64];
    while (std::fgets(line, sizeof line, stdin)) {
        int warm = 0, k = 0;
        char kind[8] = {};
        if (std::sscanf(line, "%d %d %7s", &warm, &k, kind) < 2 || k <= 0) break;
        const bool as_ours = std::strcmp(kind, "same") == 0;
        auto read = [&] { as_ours ? read_all_same(chans, same) : read_all(chans, values); };
        for (int i = 0; i < warm; ++i) read();
        took.resize(k);
        for (double& s : took) {
            const auto t0 = Clock::now();
            read();
            s = since(t0);
        }
        std::printf("read_many_s");
        for (double s : took) std::printf(" %.9g", s);
        std::printf("\n");
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    static const struct { const char* mode; int args; void (*run)(char**); } modes[] = {
        {"read", 4, read_mode}, {"write", 2, write_mode}, {"writer", 3, writer_mode}, {"counter", 3, counter_mode},
        {"many", 3, many_mode}, {"live", 3, live_mode}, {"reads", 2, reads_mode}};
    for (const auto& m : modes) {
        if (argc != m.args + 2 || std::strcmp(argv[1], m.mode) != 0) continue;
        ca_context_create(ca_enable_preemptive_callback);
        m.run(argv + 2);
        ca_context_destroy();
        return 0;
    }
    std::fprintf(stderr, "usage: ca_floor read|write|writer|counter|many|live|reads <arguments> (see ca_floor.cpp)\n");
    return 2;
}
