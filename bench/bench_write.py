"""Write benchmark: CyZirv.set of one double against libca driven from C++, same IOC, same run.

    PYTHONPATH=<build dir> python3 bench/bench_write.py [--puts N]

Starts the test IOC (tests/ioc/serve.py, 127.0.0.1, free ports), compiles a small libca floor
program (below) with g++ against epicscorelibs, and prints the time per scalar write round trip
of both and their ratio (PyZirv / floor; 1.0 is the floor itself). A round trip is a put that
waits for the server's completion, as CyZirv.set's blocking put does: ca_array_put_callback of
one DBR_DOUBLE, flushed, then a wait for its callback. The values alternate so that every put
processes the record.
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
static void completed(struct event_handler_args) { epicsEventSignal(done); }

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    ca_context_create(ca_enable_preemptive_callback);
    done = epicsEventMustCreate(epicsEventEmpty);
    chid ch = nullptr;
    if (ca_create_channel(argv[1], nullptr, nullptr, CA_PRIORITY_DEFAULT, &ch) != ECA_NORMAL ||
        ca_pend_io(5.0) != ECA_NORMAL) return 1;
    const int n = std::atoi(argv[2]);
    auto put = [&](double v) {
        ca_array_put_callback(DBR_DOUBLE, 1, ch, &v, completed, nullptr);
        ca_flush_io();
        epicsEventWait(done);
    };
    put(0.5);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) put((i & 1) ? 1.25 : 2.5);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / n;
    std::printf("scalar_put_s %.9g\n", s);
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


def per_put(n, put):
    put(0.5)                              # warm: connection, buffers
    t0 = time.perf_counter()
    for i in range(n):
        put(1.25 if i & 1 else 2.5)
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
            floor = float(out.split()[1])

            import PyZirv
            cz = PyZirv.CyZirv()
            h = cz.checkForHandle(ioc.pv("SP"))
            ours = per_put(args.puts, lambda v: cz.set(h, v))
            assert cz.set(h, 3.0) == 1 and cz.get(h) == 3.0
        finally:
            ioc.stop()

    print(f"{'measurement':<34}{'PyZirv':>14}{'libca C++':>14}{'ratio':>8}")
    print(f"{'scalar set round trip':<34}{ours * 1e6:>11.1f} us{floor * 1e6:>11.1f} us{ours / floor:>8.2f}")


if __name__ == "__main__":
    main()
