/*
 * Gives requests their method names and renders them as readable text for diagnostics.
 * request_debug_text() visits the variant and hands a request with fields to dbg_fields(), which
 * walks the members through fields() and calls the dbg overload for each member's type. Those
 * overloads call each other for optionals, nested records and lists, so the text is built by
 * recursion into one shared output string.
 */
#include "protocol/request.hpp"

#include <fmt/format.h>
#include <type_traits>

#include "protocol/json.hpp"
#include "protocol/request_fields.hpp"

namespace passrelay {

// Entry i must name alternative i of Request: index 5 is req::Open and gives "Open". The compiler
// rejects surplus entries, but a missing one would leave an empty name at the end and a swapped
// pair would go unnoticed, so change both lists together.
const std::array<std::string_view, kMethodCount> kMethodNames = {"EnumerateNativeCanDevices",
                                                                 "OpenNativeCan",
                                                                 "OpenCan",
                                                                 "SendCanFrames",
                                                                 "EnumerateDevices",
                                                                 "Open",
                                                                 "Close",
                                                                 "SendMessage",
                                                                 "SendMessagesBatch",
                                                                 "WriteMessagesRaw",
                                                                 "ReadMessages",
                                                                 "ReadMessagesWithLoopback",
                                                                 "ReadMessagesRaw",
                                                                 "ClearBuffers",
                                                                 "ReadVersion",
                                                                 "GetLastError",
                                                                 "ReadBatteryVoltage",
                                                                 "ReadProgrammingVoltage",
                                                                 "FastInit",
                                                                 "FiveBaudInit",
                                                                 "KlineInit",
                                                                 "StartPeriodicMessage",
                                                                 "StopPeriodicMessage",
                                                                 "ClearPeriodicMessages",
                                                                 "AddFilter",
                                                                 "AddFilterRaw",
                                                                 "RemoveFilter",
                                                                 "ClearFilters",
                                                                 "GetConfig",
                                                                 "SetConfig",
                                                                 "GetLoopback",
                                                                 "SetLoopback",
                                                                 "GetDataRate",
                                                                 "Shutdown"};

std::string_view method_name(const Request& r) { return kMethodNames[r.index()]; }

std::string_view kline_init_mode_name(KlineInitMode m) {
    switch (m) {
    case KlineInitMode::Fast:
        return "fast";
    case KlineInitMode::Slow:
        return "slow";
    case KlineInitMode::Auto:
        return "auto";
    }
    // Reached only by a value outside the three enumerators, which is reported as "fast".
    return "fast";
}

namespace {

using namespace detail;

void dbg(std::string& out, std::uint32_t v) { out += fmt::format("{}", v); }
void dbg(std::string& out, bool v) { out += v ? "true" : "false"; }
// Quotes, backslashes and control characters come out escaped, so a line feed inside a string does
// not break the text into two lines.
void dbg(std::string& out, const std::string& v) { json::append_string(out, v); }
void dbg(std::string& out, KlineInitMode m) {
    // Indexed by the enum's numeric value, so the order must follow KlineInitMode, and a new mode
    // needs an entry here. The capitals set this text apart from the lower-case names of
    // kline_init_mode_name().
    static constexpr std::string_view names[] = {"Fast", "Slow", "Auto"};
    out += names[static_cast<int>(m)];
}
// Bytes print as decimal numbers: 0x01 and 0xFF become "[1, 255]", and an empty list "[]".
void dbg(std::string& out, const Bytes& v) {
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("{}", v[i]);
    }
    out.push_back(']');
}
// Declared ahead because dbg_fields() and the templates below call one another. Argument-dependent
// lookup would not find a later definition for std::optional<std::uint32_t>, whose associated
// namespace is std.
template <class T>
void dbg(std::string& out, const std::optional<T>& v);
template <HasFields T>
void dbg(std::string& out, const T& v);
template <HasFields T>
void dbg(std::string& out, const std::vector<T>& v);

template <class T>
void dbg_fields(std::string& out, std::string_view name, const T& v) {
    out += name;
    out += " { ";
    bool first = true;
    // The callback uses the second name it is given and ignores the first one and the presence
    // marker. The flag puts a comma before each member except the first.
    fields(v, [&](std::string_view, std::string_view dname, const auto& member, Presence) {
        if (!first) out += ", ";
        first = false;
        out += dname;
        out += ": ";
        dbg(out, member);
    });
    out += " }";
}
// An unset value prints "None", a value of 500 prints "Some(500)", and optional bytes 1 and 2
// print "Some([1, 2])".
template <class T>
void dbg(std::string& out, const std::optional<T>& v) {
    if (!v) {
        out += "None";
        return;
    }
    out += "Some(";
    dbg(out, *v);
    out += ")";
}
template <HasFields T>
void dbg(std::string& out, const T& v) {
    // A nested record is labelled by its type's record name, whereas the outermost request gets
    // its label from method_name().
    dbg_fields(out, record_name<T>(), v);
}
// Each element carries its own record name and braces; an empty list prints "[]".
template <HasFields T>
void dbg(std::string& out, const std::vector<T>& v) {
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ", ";
        dbg(out, v[i]);
    }
    out.push_back(']');
}

}  // namespace

std::string request_debug_text(const Request& r) {
    std::string out;
    std::visit(
        [&](const auto& v) {
            using T = std::remove_cvref_t<decltype(v)>;
            // Has to be decided at compile time, because the visitor is instantiated for every
            // alternative and dbg_fields() is meant for types that have fields. The others print
            // as the bare method name, without braces.
            if constexpr (HasFields<T>)
                dbg_fields(out, method_name(r), v);
            else
                out += method_name(r);
        },
        r);
    return out;
}

}  // namespace passrelay
