/*
 * Answers an attempt to open a USB adapter with a failure, after checking the options and the
 * selector, and reports an empty device list. The worker sends one startup result on whichever
 * path it takes and returns without reading a command. The checks run in a fixed order, so the
 * first problem found decides the message.
 */
#include "main/gs_usb_absent.hpp"

#include <fmt/format.h>

#include "protocol/can_rules.hpp"

namespace passrelay {

std::expected<std::uint16_t, std::string> parse_hex_u16(std::string_view field) {
    if (field.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
    std::string_view digits = field;
    // Only one plus sign is dropped; a second one fails as an invalid digit.
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
    std::uint32_t v = 0;
    for (char c : digits) {
        std::uint32_t d;
        if (c >= '0' && c <= '9') d = static_cast<std::uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f') d = static_cast<std::uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = static_cast<std::uint32_t>(c - 'A' + 10);
        else return std::unexpected(std::string("invalid digit found in string"));
        v = v * 16 + d;
        // Checking after each digit keeps v at 0xFFFF or less before the next multiplication, so
        // 32 bits cannot overflow, and leading zeros are accepted at any length.
        if (v > 0xFFFF) return std::unexpected(std::string("number too large to fit in target type"));
    }
    return static_cast<std::uint16_t>(v);
}

void gs_usb_unavailable_worker(Receiver<WorkerCommand> /*requests*/, Sender<StartupResult> startup,
                               std::string selector, CanOpenOptions options) {
    auto fail = [&](std::string text) { (void)startup.send(StartupResult{std::unexpect, std::move(text)}); };
    if (auto ok = validate_can_options(options); !ok) return fail(ok.error());
    if (options.device_name) return fail("Native CAN selects the device using selector; omit the vendor device_name");
    std::vector<std::string_view> parts;
    std::string_view rest = selector;
    for (;;) {
        auto colon = rest.find(':');
        // Without a further colon this takes the whole rest. A trailing colon yields an empty last
        // field, so "gs_usb:1:2:" still has four parts.
        parts.push_back(rest.substr(0, colon));
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    if (parts.size() != 4 || parts[0] != "gs_usb") return fail("Use gs_usb:VID:PID:SERIAL from EnumerateNativeCanDevices");
    auto vid = parse_hex_u16(parts[1]);
    if (!vid) return fail(vid.error());
    auto pid = parse_hex_u16(parts[2]);
    if (!pid) return fail(pid.error());
    // The numbers are printed as four lowercase digits, so "+1D" appears as 001d. The serial field
    // is not examined.
    fail(fmt::format("Expected exactly one gs_usb {:04x}:{:04x}; found 0", *vid, *pid));
}

std::expected<std::vector<NativeCanDeviceInfo>, std::string> enumerate_no_gs_usb_devices() {
    return std::vector<NativeCanDeviceInfo>{};
}

}  // namespace passrelay
