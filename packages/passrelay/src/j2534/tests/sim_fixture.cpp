/*
 * Gives a test a private trace file and the environment variables for a simulated adapter, then
 * reads back what was recorded. SimAdapter creates its folder first and undoes everything in
 * reverse, so the environment is restored before the folder is removed. The variables belong to
 * the whole process, so two live adapters would share them.
 */
#include "sim_fixture.hpp"

#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace passrelay::j2534::testing {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "j2534-test-XXXXXX").string();
    // mkdtemp fills in the X characters within the buffer itself, so the path can be taken only
    // after the call.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (old_)
        ::setenv(name_.c_str(), old_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

SimAdapter::SimAdapter(std::string script)
    : trace_path_(dir_.path() / "trace.jsonl"),
      trace_env_("SIM_PASSTHRU_TRACE", trace_path_.string()),
      script_env_("SIM_PASSTHRU_SCRIPT", script),
      scenario_env_("SIM_PASSTHRU_SCENARIO", std::nullopt),
      candump_env_("SIM_PASSTHRU_CANDUMP", std::nullopt) {}

// Rereads the file on each call: a missing file gives an empty list, a malformed line throws from
// the JSON parser.
std::vector<nlohmann::json> SimAdapter::trace() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(trace_path_);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
}

std::vector<nlohmann::json> SimAdapter::calls(const std::string& fn) const {
    std::vector<nlohmann::json> out;
    for (auto& r : trace())
        if (r["fn"] == fn) out.push_back(r);
    return out;
}

std::vector<std::string> SimAdapter::sequence() const {
    std::vector<std::string> out;
    // A record without a string under "fn" throws here, whereas calls() just skips it.
    for (auto& r : trace()) out.push_back(r["fn"].get<std::string>());
    return out;
}

void SimAdapter::clear_trace() const { std::ofstream(trace_path_, std::ios::trunc); }

std::string hex(const std::vector<std::uint8_t>& bytes) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (auto b : bytes) {
        s += d[b >> 4];
        s += d[b & 15];
    }
    return s;
}

}  // namespace passrelay::j2534::testing
