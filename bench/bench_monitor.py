"""Monitor benchmark: events delivered to a Python callback per second, PyZirv against libca driven
from C++, side by side in one run.

    PYTHONPATH=<build dir> python3 bench/bench_monitor.py [--seconds T]

Starts the test IOC (tests/ioc/serve.py, on 127.0.0.1 with free ports) and compiles a small
C++ program against epicscorelibs that either writes a double record as fast as the IOC takes
it or counts the monitor events of that record. While a writer process runs, one subscriber
at a time counts the events of that record over a fixed window: the C++ counter (the floor),
then PyZirv monitors with a two-parameter callable (handle, pv) and with a three-parameter one
(handle, pv, pvdata). Each line prints events per second and the ratio to the floor
(1.0: Python hears every event libca hears).
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))
import conftest  # noqa: E402  (sets the Channel Access environment before libca loads)

FLOOR = r"""
// writer <pv> <seconds>: puts 1, 2, ..., 50, 1, 2, ... (inside the record's drive limits) as
// fast as the server takes them: every put changes the value, so every put posts an event.
// counter <pv> <warm-up s> <seconds>: counts DBR_TIME_DOUBLE events; prints "events_per_s <n>".
#include <cadef.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

static std::atomic<long> events{0};
static void on_event(event_handler_args) { events.fetch_add(1, std::memory_order_relaxed); }

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    ca_context_create(ca_enable_preemptive_callback);
    chid ch = nullptr;
    if (ca_create_channel(argv[2], nullptr, nullptr, CA_PRIORITY_DEFAULT, &ch) != ECA_NORMAL ||
        ca_pend_io(5.0) != ECA_NORMAL) { std::fprintf(stderr, "cannot connect %s\n", argv[2]); return 1; }
    using clock = std::chrono::steady_clock;
    if (!std::strcmp(argv[1], "writer")) {
        const auto end = clock::now() + std::chrono::duration<double>(std::atof(argv[3]));
        double v = 0;
        while (clock::now() < end) {
            for (int i = 0; i < 50; ++i) { v = v >= 50 ? 1 : v + 1; ca_put(DBR_DOUBLE, ch, &v); }
            ca_pend_io(5.0);   // waits for nothing but flushes and lets the circuit breathe
        }
    } else {
        evid ev;
        ca_create_subscription(DBR_TIME_DOUBLE, 1, ch, DBE_VALUE | DBE_LOG | DBE_ALARM, on_event, nullptr, &ev);
        ca_flush_io();
        std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(argv[3])));
        const long before = events.load();
        const double window = std::atof(argv[4]);
        std::this_thread::sleep_for(std::chrono::duration<double>(window));
        std::printf("events_per_s %.1f\n", (events.load() - before) / window);
    }
    ca_context_destroy();
    return 0;
}
"""


def build_floor(out_dir):
    import epicscorelibs.path as p
    inc, lib = p.include_path, p.lib_path
    src, exe = Path(out_dir) / "ca_monitor_floor.cpp", Path(out_dir) / "ca_monitor_floor"
    src.write_text(FLOOR)
    subprocess.run(["g++", "-O2", "-std=c++17", str(src), "-o", str(exe), f"-I{inc}", f"-I{inc}/os/Linux",
                    f"-I{inc}/compiler/gcc", f"-L{lib}", f"-Wl,-rpath,{lib}", "-lca", "-lCom", "-pthread"],
                   check=True)
    return exe


def writing(exe, pv, seconds):
    """A writer process putting to pv for `seconds`."""
    return subprocess.Popen([exe, "writer", pv, str(seconds)], env=os.environ)


def pyzirv_rate(cz, h, cb_kind, warm, window, exe, pv):
    """Events per second reaching a PyZirv callable while a writer runs."""
    count = [0]

    def two(handle, name):
        count[0] += 1

    def three(handle, name, data):
        count[0] += 1
    mid = cz.monitorStart(h, two if cb_kind == "two" else three)
    writer = writing(exe, pv, warm + window + 0.5)
    time.sleep(warm)
    before = count[0]
    time.sleep(window)
    rate = (count[0] - before) / window
    writer.wait()
    cz.monitorStop(h, mid)
    return rate


def floor_rate(warm, window, exe, pv):
    counter = subprocess.Popen([exe, "counter", pv, str(warm), str(window)], stdout=subprocess.PIPE,
                               text=True, env=os.environ)
    time.sleep(0.3)    # the counter has subscribed
    writer = writing(exe, pv, warm + window + 0.5)
    out = counter.communicate()[0]
    writer.wait()
    return float(out.split()[1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=3.0)
    args = ap.parse_args()
    warm, window = 1.0, args.seconds

    with tempfile.TemporaryDirectory() as tmp:
        ioc = conftest.IocProcess(tmp)
        ioc.start()
        try:
            exe = str(build_floor(tmp))
            pv = ioc.pv("DBL")
            import PyZirv
            cz = PyZirv.CyZirv()
            h = cz.checkForHandle(pv)
            # One subscriber at a time: the server shares its event bandwidth between clients.
            floor = floor_rate(warm, window, exe, pv)
            ours = {k: pyzirv_rate(cz, h, k, warm, window, exe, pv) for k in ("two", "three")}
            cz.set(h, 1.5)     # the record's initial value again
        finally:
            ioc.stop()

    print(f"{'monitor events delivered per second':<40}{'PyZirv':>12}{'libca C++':>12}{'ratio':>8}")
    for key, label in (("two", "callback(handle, pv)"), ("three", "callback(handle, pv, pvdata)")):
        print(f"{label:<40}{ours[key]:>12.0f}{floor:>12.0f}{ours[key] / floor:>8.2f}")


if __name__ == "__main__":
    main()
