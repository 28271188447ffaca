// The floor for the read benchmarks: libca driven directly, no Python.
//
//     ca_floor <scalar pv> <waveform pv> <scalar reads> <waveform reads>
//
// Prints two lines, "scalar_get_s <seconds per get>" and "waveform_read_s <seconds per read>":
// a blocking DBR_DOUBLE get of one element (ca_get + ca_pend_io) and a DBR_DOUBLE read of the
// waveform's whole native count into one buffer. Exits 1 when a channel does not connect.
#include <cadef.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

chid connect(const char* name) {
    chid ch = nullptr;
    if (ca_create_channel(name, nullptr, nullptr, CA_PRIORITY_DEFAULT, &ch) != ECA_NORMAL ||
        ca_pend_io(5.0) != ECA_NORMAL) {
        std::fprintf(stderr, "cannot connect %s\n", name);
        std::exit(1);
    }
    return ch;
}

template <class F>
double seconds_per(int n, F f) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / n;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: ca_floor <scalar pv> <waveform pv> <scalar reads> <waveform reads>\n");
        return 2;
    }
    ca_context_create(ca_enable_preemptive_callback);
    chid scalar = connect(argv[1]);
    chid wave = connect(argv[2]);
    const unsigned long count = ca_element_count(wave);
    std::vector<double> buffer(count);
    double value = 0;

    const double get_s = seconds_per(std::atoi(argv[3]), [&] {
        ca_get(DBR_DOUBLE, scalar, &value);
        ca_pend_io(5.0);
    });
    const double wave_s = seconds_per(std::atoi(argv[4]), [&] {
        ca_array_get(DBR_DOUBLE, count, wave, buffer.data());
        ca_pend_io(10.0);
    });
    std::printf("scalar_get_s %.9g\nwaveform_read_s %.9g\n", get_s, wave_s);
    ca_context_destroy();
    return 0;
}
