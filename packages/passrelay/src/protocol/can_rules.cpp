/*
 * Holds the checks a CAN channel's options and each outgoing frame must pass, and turns an
 * accepted frame into transmit flags plus bytes. The option checks run when a channel is
 * described, with the J2534 variant adding one refusal before the common ones.
 * build_can_tx_message() relies on check_can_frame() for its validation, so both give the same
 * error for the same frame. Nothing here keeps state, and the first broken rule decides the error
 * returned.
 */
#include "protocol/can_rules.hpp"

#include <algorithm>

namespace passrelay {

std::expected<void, std::string> validate_can_options(const CanOpenOptions& o) {
    // A missing data bitrate is fine, and an equal one passes: 500000 nominal with 500000 data is
    // accepted, with 250000 data it is refused.
    if (o.nominal_bitrate == 0 || (o.data_bitrate && *o.data_bitrate < o.nominal_bitrate))
        return std::unexpected(std::string(kErrBitrate));
    if (o.device_name && o.device_name->find('\0') != std::string::npos)
        return std::unexpected(std::string(kErrDeviceName));
    return {};
}

std::expected<void, std::string> validate_j2534_can_options(const CanOpenOptions& o) {
    if (o.listen_only) return std::unexpected(std::string(kErrListenOnly));
    return validate_can_options(o);
}

namespace {
bool fd_length(std::size_t n) {
    return n <= 8 || n == 12 || n == 16 || n == 20 || n == 24 || n == 32 || n == 48 || n == 64;
}
}  // namespace

std::expected<void, std::string> check_can_frame(std::uint32_t arb_id, bool extended, bool is_fd, bool bitrate_switch,
                                                 std::size_t length, bool fd_channel) {
    // Identifier 0x800 is one past the 11-bit limit of 0x7FF, so it fails as a standard frame but
    // passes as an extended one.
    std::uint32_t limit = extended ? 0x1FFFFFFFu : 0x7FFu;
    if (arb_id > limit) return std::unexpected(std::string(kErrCanId));
    // The rule is one-way: an FD channel still takes classic frames, and those must leave bitrate
    // switching off.
    if (is_fd && !fd_channel) return std::unexpected(std::string(kErrCanFlags));
    if (!is_fd && bitrate_switch) return std::unexpected(std::string(kErrCanFlags));
    // A length of 9 fails for both kinds, while 12 passes for FD only; nothing is padded up to the
    // next size.
    bool len_ok = is_fd ? fd_length(length) : length <= 8;
    if (!len_ok) return std::unexpected(std::string(kErrCanLength));
    return {};
}

std::expected<CanTxMessage, std::string> build_can_tx_message(const CanTxFrame& f, bool fd_channel) {
    if (auto c = check_can_frame(f.arb_id, f.extended, f.is_fd, f.bitrate_switch, f.data.size(), fd_channel); !c)
        return std::unexpected(c.error());
    CanTxMessage m;
    if (f.extended) m.tx_flags |= kTxFlagCan29BitId;
    if (f.is_fd) m.tx_flags |= kTxFlagCanFd;
    if (f.is_fd && f.bitrate_switch) m.tx_flags |= kTxFlagBitrateSwitch;
    m.data.reserve(4 + f.data.size());
    // Standard identifiers also take four bytes: 0x7E0 becomes 00 00 07 E0, and the extended
    // 0x18DAF110 becomes 18 DA F1 10. The flag set above is what tells the two widths apart.
    m.data.push_back(static_cast<std::uint8_t>(f.arb_id >> 24));
    m.data.push_back(static_cast<std::uint8_t>(f.arb_id >> 16));
    m.data.push_back(static_cast<std::uint8_t>(f.arb_id >> 8));
    m.data.push_back(static_cast<std::uint8_t>(f.arb_id));
    m.data.insert(m.data.end(), f.data.begin(), f.data.end());
    return m;
}

bool is_can_fd_capable(std::string_view name, const std::vector<std::string>& protocols, std::string_view api_version) {
    auto has = [&](std::string_view label) {
        return std::ranges::any_of(protocols, [&](const std::string& p) { return p == label; });
    };
    if (has("CAN-FD")) return true;
    std::string lower(name);
    // Only ASCII letters are folded, so the result does not depend on the process locale.
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower.find("peak") == std::string::npos) return false;
    return api_version == "05.00" || has("CAN-FD (GMW)");
}

}  // namespace passrelay
