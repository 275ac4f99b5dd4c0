// One diagnostic line per run of identical errors. A device that has gone away fails
// every read the same way, hundreds of times a second; the log shows the first
// failure at once and how often it repeated when the run ends (another error, a
// success, or the end of the connection).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace passrelay {

class RepeatLog {
public:
    // `prefix` starts every line; `write` receives whole lines without the line end
    // (default: standard error).
    explicit RepeatLog(std::string prefix, std::function<void(std::string_view)> write = {});
    ~RepeatLog();  // ends a run
    RepeatLog(const RepeatLog&) = delete;
    RepeatLog& operator=(const RepeatLog&) = delete;

    // "<prefix><text>" unless `text` repeats the error before it, which is only counted.
    void error(const std::string& text);
    // Ends a run of errors: "<prefix><text> (repeated <n> more times)" when it repeated.
    void end_run();

private:
    std::string prefix_;
    std::function<void(std::string_view)> write_;
    std::string last_;
    bool in_run_ = false;
    std::uint64_t repeats_ = 0;
};

}  // namespace passrelay
