/*
 * Builds a request line by appending to a single string, without a JSON tree in between.
 * write_request writes the envelope, then visits the active alternative and hands it to
 * put_object, which walks the shared field list. Each member goes to the put overload for its
 * type, and records and lists recurse through the same set.
 */
#include "protocol/request_writer.hpp"

#include <type_traits>

#include "protocol/json.hpp"
#include "protocol/request_fields.hpp"

namespace passrelay {

namespace {

using namespace detail;

void put(std::string& out, std::uint32_t v) { json::append_uint(out, v); }
// Text has to arrive here as a std::string: a bare literal would convert to bool and print `true`.
void put(std::string& out, bool v) { out.append(v ? "true" : "false"); }
void put(std::string& out, const std::string& v) { json::append_string(out, v); }
void put(std::string& out, const Bytes& v) {
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out.push_back(',');
        json::append_uint(out, v[i]);
    }
    out.push_back(']');
}
void put(std::string& out, KlineInitMode m) { json::append_string(out, kline_init_mode_name(m)); }
// Declared ahead of the templates that call them: members may be optionals, records or lists of
// records, and lookup from those templates would not find overloads that appear later in this
// unnamed namespace.
template <class T>
void put(std::string& out, const std::optional<T>& v);
template <HasFields T>
void put(std::string& out, const T& v);
template <HasFields T>
void put(std::string& out, const std::vector<T>& v);

template <class T>
void put(std::string& out, const std::optional<T>& v) {
    if (v)
        put(out, *v);
    else
        out.append("null");
}
template <class T>
void put_object(std::string& out, const T& v) {
    out.push_back('{');
    bool first = true;
    // Presence is ignored, so defaulted members are written too. A BatchMessage with id 5 and one
    // byte gives {"arbId":5,"data":[1],"extended":false}.
    fields(v, [&](std::string_view key, std::string_view, const auto& member, Presence) {
        if (!first) out.push_back(',');
        first = false;
        json::append_string(out, key);
        out.push_back(':');
        put(out, member);
    });
    out.push_back('}');
}
template <HasFields T>
void put(std::string& out, const T& v) {
    put_object(out, v);
}
template <HasFields T>
void put(std::string& out, const std::vector<T>& v) {
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out.push_back(',');
        put(out, v[i]);
    }
    out.push_back(']');
}

}  // namespace

std::string write_request(std::uint64_t id, const Request& r) {
    std::string out;
    out.reserve(128);
    out.append("{\"id\":");
    json::append_uint(out, id);
    out.append(",\"method\":");
    json::append_string(out, method_name(r));
    std::visit(
        [&](const auto& v) {
            using T = std::remove_cvref_t<decltype(v)>;
            // Decided at compile time: an alternative without a field list gets no params key,
            // which the reader accepts.
            if constexpr (HasFields<T>) {
                out.append(",\"params\":");
                put_object(out, v);
            }
        },
        r);
    out.push_back('}');
    return out;
}

}  // namespace passrelay
