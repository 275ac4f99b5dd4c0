/*
 * Decodes JSON arguments into typed values, keeps the table of commands and runs them. A call
 * enters at dispatch_command, which finds its entry and runs it at once for window-thread commands
 * or queues it on the TaskPool for the others. Both ways go through run_command, which turns
 * exceptions into error results, and end in the call's reply. Repeated keys are noted as escaped
 * paths while the text is parsed, and Args later reads them back by key. The table has no lock and
 * queued jobs keep a pointer to their entry, so commands have to be added before dispatching
 * starts.
 */
#include "command_table.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "json_text.hpp"

namespace qv::core {

// ---- value decoding -------------------------------------------------------

namespace {

using T = Json::value_t;

// An integer as the JSON reader sees it: unsigned, negative, or not one.
struct IntView {
    bool is_int = false;
    // When set, the value is in i; otherwise it is in u, whichever integer type the JSON value
    // had.
    bool negative = false;
    std::uint64_t u = 0;
    std::int64_t i = 0;
};

IntView int_view(const Json& v) {
    IntView r;
    if (v.type() == T::number_unsigned) {
        r.is_int = true;
        r.u = v.get<std::uint64_t>();
    } else if (v.type() == T::number_integer) {
        // JSON values built from a signed C++ integer have this type even when they are not
        // negative, so those are moved to u and treated like parsed ones.
        r.is_int = true;
        r.i = v.get<std::int64_t>();
        if (r.i < 0)
            r.negative = true;
        else
            r.u = static_cast<std::uint64_t>(r.i);
    }
    return r;
}

std::string int_text(const IntView& n) {
    return "integer `" + (n.negative ? std::to_string(n.i) : std::to_string(n.u)) + "`";
}

template <class U>
std::expected<U, std::string> decode_unsigned(const Json& v, std::string_view name) {
    IntView n = int_view(v);
    if (!n.is_int) return std::unexpected(invalid_type_text(v, name));
    // The sign needs its own test, because u stays 0 for a negative number and -1 would otherwise
    // decode as 0. For u8, 256 is above 255 and is refused, not cut to 0.
    if (n.negative || n.u > std::numeric_limits<U>::max())
        return std::unexpected(invalid_value_text(int_text(n), name));
    return static_cast<U>(n.u);
}

template <class S>
std::expected<S, std::string> decode_signed(const Json& v, std::string_view name) {
    IntView n = int_view(v);
    if (!n.is_int) return std::unexpected(invalid_type_text(v, name));
    if (n.negative) {
        if (n.i < static_cast<std::int64_t>(std::numeric_limits<S>::min()))
            return std::unexpected(invalid_value_text(int_text(n), name));
        return static_cast<S>(n.i);
    }
    // The comparison is made unsigned, so 9223372036854775808 is refused for i64 and does not turn
    // negative in a cast.
    if (n.u > static_cast<std::uint64_t>(std::numeric_limits<S>::max()))
        return std::unexpected(invalid_value_text(int_text(n), name));
    return static_cast<S>(n.u);
}

}  // namespace

template <>
std::expected<bool, std::string> decode_value<bool>(const Json& v) {
    if (!v.is_boolean()) return std::unexpected(invalid_type_text(v, "a boolean"));
    return v.get<bool>();
}

template <>
std::expected<std::string, std::string> decode_value<std::string>(const Json& v) {
    if (!v.is_string()) return std::unexpected(invalid_type_text(v, "a string"));
    return v.get_ref<const std::string&>();
}

template <>
std::expected<std::uint8_t, std::string> decode_value<std::uint8_t>(const Json& v) {
    return decode_unsigned<std::uint8_t>(v, "u8");
}
template <>
std::expected<std::uint16_t, std::string> decode_value<std::uint16_t>(const Json& v) {
    return decode_unsigned<std::uint16_t>(v, "u16");
}
template <>
std::expected<std::uint32_t, std::string> decode_value<std::uint32_t>(const Json& v) {
    return decode_unsigned<std::uint32_t>(v, "u32");
}
template <>
std::expected<std::uint64_t, std::string> decode_value<std::uint64_t>(const Json& v) {
    return decode_unsigned<std::uint64_t>(v, "u64");
}
template <>
std::expected<std::int32_t, std::string> decode_value<std::int32_t>(const Json& v) {
    return decode_signed<std::int32_t>(v, "i32");
}
template <>
std::expected<std::int64_t, std::string> decode_value<std::int64_t>(const Json& v) {
    return decode_signed<std::int64_t>(v, "i64");
}

template <>
std::expected<double, std::string> decode_value<double>(const Json& v) {
    // Like the JSON reader, f64 accepts integers too.
    if (!v.is_number()) return std::unexpected(invalid_type_text(v, "f64"));
    // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
    return v.get<double>();
}

template <>
std::expected<std::vector<std::uint8_t>, std::string> decode_value<std::vector<std::uint8_t>>(const Json& v) {
    if (!v.is_array()) return std::unexpected(invalid_type_text(v, "a sequence"));
    std::vector<std::uint8_t> out;
    out.reserve(v.size());
    // The first bad element ends the decoding, and its error is passed on without the index. [1,
    // 300] fails with the u8 error for 300, and nothing of the list is returned.
    for (const auto& e : v) {
        auto b = decode_value<std::uint8_t>(e);
        if (!b) return std::unexpected(b.error());
        out.push_back(*b);
    }
    return out;
}

template <>
std::expected<std::vector<std::string>, std::string> decode_value<std::vector<std::string>>(const Json& v) {
    if (!v.is_array()) return std::unexpected(invalid_type_text(v, "a sequence"));
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& e : v) {
        auto s = decode_value<std::string>(e);
        if (!s) return std::unexpected(s.error());
        out.push_back(std::move(*s));
    }
    return out;
}

template <>
std::expected<CanBusMode, std::string> decode_value<CanBusMode>(const Json& v) {
    return read_can_bus_mode(v);
}
template <>
std::expected<CanAccessMode, std::string> decode_value<CanAccessMode>(const Json& v) {
    return read_can_access_mode(v);
}
template <>
std::expected<Json, std::string> decode_value<Json>(const Json& v) {
    return v;
}

// ---- Args -----------------------------------------------------------------

Args::Args(std::string command, const Json* object, const std::vector<std::string>* repeated)
    : command_(std::move(command)), object_(object), repeated_(repeated) {}

namespace {

// Escapes a key as a JSON Pointer token, so that a slash inside it cannot be taken for a path
// separator: "a/b~" becomes "a~1b~0".
std::string pointer_token(std::string_view key) {
    std::string out;
    for (char c : key) {
        if (c == '~')
            out += "~0";
        else if (c == '/')
            out += "~1";
        else
            out += c;
    }
    return out;
}

// Undoes pointer_token in a single pass from the left, consuming both characters of an escape.
// "~01" thus becomes "~1"; replacing "~0" first and "~1" afterwards would wrongly give "/".
std::string unescape_token(std::string_view token) {
    std::string out;
    for (std::size_t i = 0; i < token.size(); ++i) {
        if (token[i] == '~' && i + 1 < token.size()) {
            out += token[i + 1] == '1' ? '/' : '~';
            ++i;
        } else {
            out += token[i];
        }
    }
    return out;
}

}  // namespace

std::vector<std::string> Args::repeated_keys_in(std::string_view key) const {
    std::vector<std::string> out;
    if (!repeated_) return out;
    // The closing slash keeps key "a" from matching paths under "ab".
    const std::string prefix = "/" + pointer_token(key) + "/";
    for (const auto& p : *repeated_) {
        if (!p.starts_with(prefix)) continue;
        std::string_view rest = std::string_view(p).substr(prefix.size());
        // A slash left in the rest means a deeper level, since slashes within keys are escaped.
        // For key "a", "/a/b" yields b and "/a/b/c" is skipped.
        if (rest.find('/') != std::string_view::npos) continue;
        out.push_back(unescape_token(rest));
    }
    return out;
}

Json parse_json_noting_repeats(std::string_view text, std::vector<std::string>& repeated) {
    // One frame per open object or array: the keys met so far and the key of
    // the member being read, so that a repeat can be named by its path.
    struct Frame {
        bool object = false;
        std::vector<std::string> keys;
        std::string key;
    };
    std::vector<Frame> frames;
    // Joins the keys of the outer frames with the given key: the second b in {"a":{"b":1,"b":2}}
    // gives "/a/b". The innermost frame is left out of the loop because its key is the argument. A
    // repeat below an array has no path here and is not recorded.
    auto path_to = [&](std::string_view key) -> std::optional<std::string> {
        std::string out;
        for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
            if (!frames[i].object) return std::nullopt;
            out += "/" + pointer_token(frames[i].key);
        }
        return out + "/" + pointer_token(key);
    };
    Json::parser_callback_t note = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
        case Json::parse_event_t::object_start:
            frames.push_back({true, {}, {}});
            break;
        case Json::parse_event_t::array_start:
            frames.push_back({false, {}, {}});
            break;
        case Json::parse_event_t::object_end:
        case Json::parse_event_t::array_end:
            if (!frames.empty()) frames.pop_back();
            break;
        case Json::parse_event_t::key: {
            if (frames.empty() || !frames.back().object) break;
            Frame& f = frames.back();
            const std::string& k = parsed.get_ref<const std::string&>();
            // Each occurrence after the first adds a path, so a key met three times is listed
            // twice.
            if (std::find(f.keys.begin(), f.keys.end(), k) != f.keys.end()) {
                if (auto p = path_to(k)) repeated.push_back(*p);
            } else {
                f.keys.push_back(k);
            }
            // Set for repeated keys too, since objects nested in the value that follows build
            // their paths from it.
            f.key = k;
            break;
        }
        case Json::parse_event_t::value:
            break;
        }
        // True keeps the parsed element, so the callback only watches and does not change the
        // result.
        return true;
    };
    // With exceptions turned off, malformed text gives a discarded value, which the caller has to
    // test for. Paths noted before the error stay in repeated.
    return Json::parse(text.begin(), text.end(), note, false);
}

std::string Args::invalid(std::string_view key, std::string_view detail) const {
    std::string out;
    // The fixed text is 32 characters, so 40 plus the three parts is enough to avoid growing the
    // string.
    out.reserve(40 + key.size() + command_.size() + detail.size());
    out += "invalid args `";
    out += key;
    out += "` for command `";
    out += command_;
    out += "`: ";
    out += detail;
    return out;
}

// An error means the call carried bytes and no JSON. A null pointer means the key is absent or the
// arguments are not an object, while a key present with a JSON null still gives a valid pointer.
// The pointer leads into the caller's JSON and must not outlive it.
std::expected<const Json*, std::string> Args::lookup(std::string_view key) const {
    if (object_ == nullptr)
        return std::unexpected("command " + command_ + " expected a value for key " + std::string(key) +
                               " but the IPC call used a bytes payload");
    if (!object_->is_object()) return static_cast<const Json*>(nullptr);
    auto it = object_->find(key);
    if (it == object_->end()) return static_cast<const Json*>(nullptr);
    return &*it;
}

// ---- CommandTable ---------------------------------------------------------

void CommandTable::add(CommandEntry entry) {
    // An entry with a known name is replaced in its old place, so names stay unique and keep their
    // order.
    for (auto& s : entries_) {
        if (s.name == entry.name) {
            s = std::move(entry);
            return;
        }
    }
    entries_.push_back(std::move(entry));
}

// The pointer leads into the table itself, so a later add may change the entry behind it.
const CommandEntry* CommandTable::find(std::string_view name) const {
    for (const auto& s : entries_)
        if (s.name == name) return &s;
    return nullptr;
}

std::vector<std::string> CommandTable::names() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& s : entries_) out.push_back(s.name);
    return out;
}

// ---- TaskPool -------------------------------------------------------------

struct TaskPool::Impl {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::deque<std::function<void()>> queue;
    std::vector<std::jthread> threads;
    // Counts the workers inside the wait, including those already notified that have not retaken
    // the mutex. Like the queue, the thread list and stopping, it is guarded by mutex.
    unsigned idle = 0;
    unsigned max_threads = 64;
    bool stopping = false;

    // Call with the mutex held, since it changes threads. The new worker blocks on that mutex
    // until the caller lets go.
    void start_worker() {
        threads.emplace_back([this](std::stop_token) { work(); });
    }

    void work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex);
                ++idle;
                cv.wait(lock, [&] { return stopping || !queue.empty(); });
                --idle;
                // The wait ends with an empty queue only when stopping is set, so jobs still
                // queued at shutdown are run first.
                if (queue.empty()) return;  // stopping and drained
                job = std::move(queue.front());
                queue.pop_front();
            }
            try {
                job();
            } catch (...) {
                // Jobs answer their own failures; nothing may escape a worker.
            }
        }
    }
};

TaskPool::TaskPool(unsigned threads, unsigned max_threads) : impl_(std::make_unique<Impl>()) {
    if (threads == 0) threads = 1;
    // The limit is never below the starting count, so 0 and 0 give one worker and a limit of one.
    impl_->max_threads = std::max(threads, max_threads);
    std::lock_guard lock(impl_->mutex);
    for (unsigned i = 0; i < threads; ++i) impl_->start_worker();
}

TaskPool::~TaskPool() {
    // The threads are moved out so that they can be joined without the lock, which the workers
    // need to drain the queue. Joining under it would deadlock.
    std::vector<std::jthread> threads;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
        threads = std::move(impl_->threads);
    }
    impl_->cv.notify_all();
    threads.clear();  // joins once the queue is drained
}

void TaskPool::submit(std::function<void()> job) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->queue.push_back(std::move(job));
        // A notified worker still counts as idle, so idle is compared with the queue length and
        // not with zero. With one idle worker, a first job starts no thread; a second one arriving
        // before the worker wakes makes the queue 2 and starts another. At the thread limit, jobs
        // wait in the queue.
        if (!impl_->stopping && impl_->idle < impl_->queue.size() && impl_->threads.size() < impl_->max_threads)
            impl_->start_worker();
    }
    impl_->cv.notify_one();
}

unsigned TaskPool::thread_count() const {
    std::lock_guard lock(impl_->mutex);
    return static_cast<unsigned>(impl_->threads.size());
}

// ---- Dispatcher -----------------------------------------------------------

namespace {

// Without these handlers, an exception on a pool thread would be swallowed by the worker and the
// caller would never get a reply. On the window thread it would leave dispatch_command.
CommandResult run_command(const CommandEntry& entry, CommandContext& ctx, const Args& args) {
    try {
        return entry.fn(ctx, args);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    } catch (...) {
        return std::unexpected("command " + entry.name + " failed");
    }
}

void answer(const CommandCall& call, CommandResult r) {
    if (call.reply) call.reply(std::move(r));
}

}  // namespace

Dispatcher::Dispatcher(const CommandTable& table, CommandContext ctx, TaskPool& pool)
    : table_(table), ctx_(ctx), pool_(pool) {}

// Returns false for an unknown name without replying, so the caller has to answer that case. True
// means the command has run on this thread or has been queued, not that it succeeded.
bool Dispatcher::dispatch_command(CommandCall call) {
    const CommandEntry* entry = table_.find(call.name);
    if (entry == nullptr) return false;
    if (entry->runs_on == RunsOn::window_thread) {
        // Window-thread commands take no arguments: the object is not looked at.
        static const Json kNoArgs = Json::object();
        // An empty object is passed because a null one would make lookup report a bytes payload.
        Args args(call.name, &kNoArgs);
        CommandContext ctx = ctx_;
        answer(call, run_command(*entry, ctx, args));
        return true;
    }
    // The job owns the call and its own copy of the context, as dispatch_command returns before it
    // runs. Only entry is a bare pointer, so the table must outlive the queued jobs.
    pool_.submit([entry, ctx = ctx_, call = std::move(call)]() mutable {
        // Args points into the job's own call, which lives until the answer is given. Null marks a
        // bytes payload.
        Args args(call.name, call.raw_bytes ? nullptr : &call.args, &call.repeated_keys);
        answer(call, run_command(*entry, ctx, args));
    });
    return true;
}

std::string command_not_found(std::string_view name) {
    std::string out = "Command ";
    out += name;
    out += " not found";
    return out;
}

}  // namespace qv::core
