/*
 * Folds a run of equal error texts into its first line and a closing count, with error() comparing
 * each text to the last one written.
 */
#include "runtime/repeat_log.hpp"

#include <cstdio>
#include <fmt/format.h>

namespace passrelay {

RepeatLog::RepeatLog(std::string prefix, std::function<void(std::string_view)> write)
    : prefix_(std::move(prefix)), write_(std::move(write)) {
    if (!write_)
        write_ = [](std::string_view line) {
            std::string s(line);
            s += '\n';
            std::fwrite(s.data(), 1, s.size(), stderr);
        };
}

RepeatLog::~RepeatLog() { end_run(); }

void RepeatLog::error(const std::string& text) {
    if (in_run_ && text == last_) {
        ++repeats_;
        return;
    }
    end_run();
    write_(prefix_ + text);
    last_ = text;
    in_run_ = true;
}

void RepeatLog::end_run() {
    // Three equal errors in a row leave repeats_ at 2, as the first was written in full.
    if (in_run_ && repeats_ > 0) write_(fmt::format("{}{} (repeated {} more times)", prefix_, last_, repeats_));
    in_run_ = false;
    repeats_ = 0;
}

}  // namespace passrelay
