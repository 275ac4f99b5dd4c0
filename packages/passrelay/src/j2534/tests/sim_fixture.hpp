// Test helpers: environment for the simulated PassThru library and its trace.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace passrelay::j2534::testing {

// A private temporary folder, removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Sets (or unsets, with nullopt) one variable for the object's lifetime.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// One simulated adapter: trace file and script, set in the environment.
class SimAdapter {
public:
    explicit SimAdapter(std::string script = {});
    // Every trace record, in order.
    std::vector<nlohmann::json> trace() const;
    // Records of one function ("PassThruConnect") or event ("load").
    std::vector<nlohmann::json> calls(const std::string& fn) const;
    // The function names in order, without the filter of trace lines.
    std::vector<std::string> sequence() const;
    void clear_trace() const;

private:
    TempDir dir_;
    std::filesystem::path trace_path_;
    ScopedEnv trace_env_;
    ScopedEnv script_env_;
    ScopedEnv scenario_env_;
    ScopedEnv candump_env_;
};

std::string hex(const std::vector<std::uint8_t>& bytes);

}  // namespace passrelay::j2534::testing
