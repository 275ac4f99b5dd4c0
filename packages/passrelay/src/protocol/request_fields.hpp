// The request records' field lists, shared by the reader, the writer and the
// debug text of requests (not part of the protocol's public surface).
#pragma once

#include <optional>
#include <string_view>
#include <type_traits>

#include "protocol/request.hpp"

namespace passrelay::detail {

// Field lists: one place that names every parameter in wire order. The visitor
// gets (wire key, debug name, member, presence). std::optional members are
// optional by their type; Defaulted members may be left out (their initialiser
// is the default); everything else is required.
enum class Presence { Required, Defaulted };

#define PR_FIELD(name) v(#name, #name, r.name, Presence::Required)
#define PR_DEFAULT(name) v(#name, #name, r.name, Presence::Defaulted)

template <class T, class V>
requires std::is_same_v<std::remove_const_t<T>, CanOpenOptions>
void fields(T& r, V&& v) {
    PR_FIELD(nominal_bitrate);
    PR_FIELD(data_bitrate);
    PR_FIELD(device_name);
    PR_DEFAULT(listen_only);
}
template <class T, class V>
requires std::is_same_v<std::remove_const_t<T>, CanTxFrame>
void fields(T& r, V&& v) {
    PR_FIELD(arb_id);
    PR_FIELD(data);
    PR_DEFAULT(extended);
    PR_DEFAULT(is_fd);
    PR_DEFAULT(bitrate_switch);
}
template <class T, class V>
requires std::is_same_v<std::remove_const_t<T>, BatchMessage>
void fields(T& r, V&& v) {
    v("arbId", "arb_id", r.arb_id, Presence::Required);
    PR_FIELD(data);
    PR_FIELD(extended);
}

#define PR_PARAMS(Type, ...)                                   \
    template <class T, class V>                                \
    requires std::is_same_v<std::remove_const_t<T>, req::Type> \
    void fields(T& r, V&& v) { __VA_ARGS__; }

PR_PARAMS(OpenNativeCan, PR_FIELD(selector); PR_FIELD(options))
PR_PARAMS(OpenCan, PR_FIELD(dll_path); PR_FIELD(options))
PR_PARAMS(SendCanFrames, PR_FIELD(frames); PR_FIELD(timeout_ms))
PR_PARAMS(Open, PR_FIELD(dll_path); PR_FIELD(protocol_id); PR_FIELD(baud_rate); PR_DEFAULT(connect_flags))
PR_PARAMS(SendMessage, PR_FIELD(arb_id); PR_FIELD(data); PR_FIELD(extended))
PR_PARAMS(SendMessagesBatch, PR_FIELD(messages))
PR_PARAMS(WriteMessagesRaw, PR_FIELD(messages); PR_FIELD(timeout_ms))
PR_PARAMS(ReadMessages, PR_FIELD(timeout_ms); PR_DEFAULT(batch_size); PR_DEFAULT(max_drain_reads))
PR_PARAMS(ReadMessagesWithLoopback, PR_FIELD(timeout_ms))
PR_PARAMS(ReadMessagesRaw, PR_FIELD(timeout_ms); PR_FIELD(max_msgs))
PR_PARAMS(FastInit, PR_FIELD(data))
PR_PARAMS(FiveBaudInit, PR_FIELD(data))
PR_PARAMS(KlineInit, PR_FIELD(init_mode); PR_FIELD(fast_init_data); PR_FIELD(five_baud_address);
          PR_FIELD(cc_timeout_ms))
PR_PARAMS(StartPeriodicMessage, PR_FIELD(arb_id); PR_FIELD(data); PR_FIELD(interval_ms); PR_FIELD(extended))
PR_PARAMS(StopPeriodicMessage, PR_FIELD(msg_id))
PR_PARAMS(AddFilter, PR_FIELD(filter_type); PR_FIELD(mask); PR_FIELD(pattern); PR_FIELD(extended))
PR_PARAMS(AddFilterRaw, PR_FIELD(filter_type); PR_FIELD(mask); PR_FIELD(pattern); PR_FIELD(extended))
PR_PARAMS(RemoveFilter, PR_FIELD(filter_id))
PR_PARAMS(GetConfig, PR_FIELD(parameter))
PR_PARAMS(SetConfig, PR_FIELD(parameter); PR_FIELD(value))
PR_PARAMS(SetLoopback, PR_FIELD(enabled))

#undef PR_PARAMS
#undef PR_FIELD
#undef PR_DEFAULT

template <class T>
concept HasFields = requires(T& t) {
    fields(t, [](auto, auto, auto&, Presence) {});
};

template <class T>
constexpr std::string_view record_name();
template <>
constexpr std::string_view record_name<CanOpenOptions>() {
    return "CanOpenOptions";
}
template <>
constexpr std::string_view record_name<CanTxFrame>() {
    return "CanTxFrame";
}
template <>
constexpr std::string_view record_name<BatchMessage>() {
    return "BatchMessage";
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

}  // namespace passrelay::detail
