/*
 * Lets GoogleTest cases run the same checks against two simulated libraries and unpack the
 * results. Sessions are opened through one function that returns the error as a value, and through
 * a wrapper that turns that error into a test failure. Replies are nested variants, which the last
 * helpers take apart.
 */
#pragma once

#include <gtest/gtest.h>

#include "j2534/j2534.hpp"
#include "sim_fixture.hpp"

namespace passrelay::j2534::testing {

struct Api {
    const char* name;
    const char* lib;
    bool api_0500;
};
inline const Api kApis[] = {{"api0404", SIM_SIMPASSTHRU04, false}, {"api0500", SIM_SIMPASSTHRU05, true}};
inline std::string api_name(const ::testing::TestParamInfo<Api>& i) { return i.param.name; }

inline std::expected<std::unique_ptr<J2534Session>, std::string> open_session(
    const char* lib, std::uint32_t protocol, std::uint32_t flags = 0, std::optional<CanOpenOptions> options = {},
    std::uint32_t baud = 500000, WorkerTuning tuning = {}) {
    return J2534Session::start(J2534OpenArgs{lib, protocol, baud, flags, std::move(options)}, tuning);
}

// A failed open is recorded without ending the test and yields null, so the caller must check the
// pointer before using it.
inline std::unique_ptr<J2534Session> must_open(const char* lib, std::uint32_t protocol, std::uint32_t flags = 0,
                                               std::optional<CanOpenOptions> options = {}, WorkerTuning tuning = {}) {
    auto s = open_session(lib, protocol, flags, std::move(options), 500000, tuning);
    if (!s) ADD_FAILURE() << "open failed: " << s.error();
    return s ? std::move(*s) : nullptr;
}

inline std::string error_of(const WorkerReply& r) {
    if (auto* e = std::get_if<WorkerError>(&r)) return e->message;
    return "<ok>";
}
template <class T>
inline T data_of(const WorkerReply& r) {
    if (auto* d = std::get_if<ResponseData>(&r))
        if (auto* v = std::get_if<T>(d)) return *v;
    // Reached for an error reply and also for data of another type; in the second case the text
    // shows "<ok>".
    ADD_FAILURE() << "unexpected reply: " << error_of(r);
    return T{};
}

}  // namespace passrelay::j2534::testing

namespace passrelay::j2534::testing {
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Api.
inline void PrintTo(const Api& a, std::ostream* os) { *os << a.name; }
}  // namespace passrelay::j2534::testing
