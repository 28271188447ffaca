"""Write benchmark: CyZirv.set of one double against libca driven from C++, same IOC, same run.

    PYTHONPATH=<build dir> python3 bench/bench_write.py [--puts N]

Starts the test IOC (tests/ioc/serve.py, 127.0.0.1, free ports), compiles a small libca floor
program (below) with g++ against epicscorelibs, and prints the time per scalar write round trip
of both and their ratio (PyZirv / floor; 1.0 is the floor itself). CyZirv.set sends under the
facade's default put policy: a put with completion callback, flushed at once, not waited for.
The floor does the same per put (ca_array_put_callback of one DBR_DOUBLE, then ca_flush_io);
for scale it also prints the time of a put that waits for its completion. Both sides end with
every put completed before the clock stops. The values alternate so that every put processes
the record.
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

FLOOR_SOURCE = r"""
#include <cadef.h>
#include <epicsEvent.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>

static epicsEventId done;
static int pending = 0;  // puts sent, completion not yet seen (one thread sends, one completes)
static void completed(struct event_handler_args) { if (__atomic_sub_fetch(&pending, 1, __ATOMIC_SEQ_CST) == 0) epicsEventSignal(done); }

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    ca_context_create(ca_enable_preemptive_callback);
    done = epicsEventMustCreate(epicsEventEmpty);
    chid ch = nullptr;
    if (ca_create_channel(argv[1], nullptr, nullptr, CA_PRIORITY_DEFAULT, &ch) != ECA_NORMAL ||
        ca_pend_io(5.0) != ECA_NORMAL) return 1;
    const int n = std::atoi(argv[2]);
    auto send = [&](double v) {
        __atomic_add_fetch(&pending, 1, __ATOMIC_SEQ_CST);
        ca_array_put_callback(DBR_DOUBLE, 1, ch, &v, completed, nullptr);
        ca_flush_io();
    };
    auto seconds_per = [&](bool wait_each) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i) {
            send((i & 1) ? 1.25 : 2.5);
            if (wait_each) epicsEventWait(done);
        }
        if (!wait_each) epicsEventWait(done);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / n;
    };
    send(0.5);
    epicsEventWait(done);
    const double sent = seconds_per(false);
    const double completed_s = seconds_per(true);
    std::printf("scalar_put_s %.9g\nscalar_put_completed_s %.9g\n", sent, completed_s);
    ca_context_destroy();
    return 0;
}
"""


def build_floor(out_dir):
    import epicscorelibs.path as p
    inc, lib = p.include_path, p.lib_path
    src, exe = Path(out_dir) / "ca_put_floor.cpp", Path(out_dir) / "ca_put_floor"
    src.write_text(FLOOR_SOURCE)
    subprocess.run(["g++", "-O2", "-std=c++17", str(src), "-o", str(exe),
                    f"-I{inc}", f"-I{inc}/os/Linux", f"-I{inc}/compiler/gcc",
                    f"-L{lib}", f"-Wl,-rpath,{lib}", "-lca", "-lCom"], check=True)
    return exe


def per_put(n, put, settle):
    put(0.5)                              # warm: connection, buffers
    settle()
    t0 = time.perf_counter()
    for i in range(n):
        put(1.25 if i & 1 else 2.5)
    settle()                              # every put has completed: a get follows them on the circuit
    return (time.perf_counter() - t0) / n


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--puts", type=int, default=2000)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        ioc = conftest.IocProcess(tmp)
        ioc.start()
        try:
            exe = build_floor(tmp)
            out = subprocess.run([str(exe), ioc.pv("SP"), str(args.puts)], check=True,
                                 capture_output=True, text=True, env=os.environ).stdout
            floor = {k: float(v) for k, v in (line.split() for line in out.splitlines())}

            import PyZirv
            cz = PyZirv.CyZirv()
            h = cz.checkForHandle(ioc.pv("SP"))
            ours = per_put(args.puts, lambda v: cz.set(h, v), lambda: cz.get(h))
            assert cz.set(h, 3.0) == 1 and cz.get(h) == 3.0
        finally:
            ioc.stop()

    print(f"{'measurement':<34}{'PyZirv':>14}{'libca C++':>14}{'ratio':>8}")
    print(f"{'scalar set (sent, not waited for)':<34}{ours * 1e6:>11.1f} us{floor['scalar_put_s'] * 1e6:>11.1f} us"
          f"{ours / floor['scalar_put_s']:>8.2f}")
    print(f"{'(libca put waiting for completion)':<34}{'':>14}{floor['scalar_put_completed_s'] * 1e6:>11.1f} us")


if __name__ == "__main__":
    main()
