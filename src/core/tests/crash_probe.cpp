// Test helper: initialises crash reporting, then ends the way argv[1] says.
//   crash_probe <segv|abort|terminate|panic|exit> <data dir> <dsn>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "core/crash_report.hpp"

namespace crash = qv::core::crash;

// The fault is the point: the undefined-behaviour checker must let the store reach
// the hardware so that the crash handler sees a real SIGSEGV.
__attribute__((noinline, no_sanitize("undefined"))) static void store_to(volatile int* p) { *p = 42; }

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: crash_probe MODE DATA_DIR DSN\n");
        return 2;
    }
    std::string mode = argv[1];
    crash::Options o;
    o.dsn = argv[3];
    o.data_dir = argv[2];
    o.deliver_pending = false;
    if (auto r = crash::init(o); !r) {
        std::fprintf(stderr, "%s\n", r.error().c_str());
        return 3;
    }
    if (mode == "segv") {
        // A real invalid access (not a constant the compiler could turn into a trap).
        store_to(reinterpret_cast<volatile int*>(std::strtoul(argv[1] + 4, nullptr, 10)));
    } else if (mode == "abort") {
        std::abort();
    } else if (mode == "terminate") {
        throw std::runtime_error("boom");
    } else if (mode == "panic") {
        crash::panic("Failed to setup app: test");
    } else if (mode == "exit") {
        crash::shutdown();
        return 0;
    }
    return 4;
}
