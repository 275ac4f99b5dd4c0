// Helpers for tests that run the driver against the simulated libusb linked into the
// test program.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "sim_libusb.h"

namespace passrelay::gs_usb::testing_sim {

inline void load(const std::string& script) { ASSERT_EQ(sim_libusb_load(script.c_str()), 0) << script; }

inline std::vector<std::string> trace_lines() {
    std::vector<std::string> out;
    std::istringstream in(sim_libusb_trace());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Whether every needle occurs in the trace, each in a later line than the one before.
inline ::testing::AssertionResult in_order(const std::vector<std::string>& trace,
                                           const std::vector<std::string>& needles) {
    std::size_t at = 0;
    for (const auto& n : needles) {
        while (at < trace.size() && trace[at].find(n) == std::string::npos) ++at;
        if (at == trace.size()) {
            std::string all;
            for (const auto& l : trace) all += "  " + l + "\n";
            return ::testing::AssertionFailure() << "missing (in order) \"" << n << "\" in trace:\n" << all;
        }
        ++at;
    }
    return ::testing::AssertionSuccess();
}

inline std::string hex(const std::vector<std::uint8_t>& b) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (auto x : b) {
        s += d[x >> 4];
        s += d[x & 15];
    }
    return s;
}

inline constexpr const char* kModeReset = "ctrl-out type=0x41 req=2 value=0 index=0 len=8 data=0000000000000000 -> 8";

}  // namespace passrelay::gs_usb::testing_sim
