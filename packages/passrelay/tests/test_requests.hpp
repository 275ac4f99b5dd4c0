// One request of every method, in wire order, with non-default values everywhere.
#pragma once

#include <vector>

#include "protocol/request.hpp"

namespace passrelay {

// Builds a fresh list on each call, so a caller may move from it or change it. Position matters as
// well as content: a new method belongs at its place in the wire order, not at the end. Several
// entries sit on limits, such as the id 0x1FFFFFFF with 64 data bytes, the value 4294967295 and a
// path with a two-byte UTF-8 character.
inline std::vector<Request> sample_requests() {
    // The quote, backslash and newline in the string all need escaping in JSON.
    CanOpenOptions fd{500000, 2000000u, std::string("dev \"1\"\\\n"), true};
    // Leaves both optional fields empty, the counterpart to fd, which fills them.
    CanOpenOptions classic{250000, std::nullopt, std::nullopt, false};
    // Pairs an 11-bit id and a payload with an id too large for 11 bits and an empty payload.
    std::vector<BatchMessage> batch{{0x7E0, {2, 0x10, 3}, false}, {0x18DA10F1, {}, true}};
    return {
        req::EnumerateNativeCanDevices{},
        req::OpenNativeCan{"gs_usb:1d50:606f:*", fd},
        req::OpenCan{"/opt/vendor/lib\xC3\xA9.so", classic},
        req::SendCanFrames{{{0x123, {1, 2, 3}, false, false, false}, {0x1FFFFFFF, Bytes(64, 0xAA), true, true, true}},
                           60000},
        req::EnumerateDevices{},
        req::Open{"/l.so", 6, 500000, 0x800},
        req::Close{},
        req::SendMessage{0x7DF, {2, 1, 0}, false},
        req::SendMessagesBatch{batch},
        req::WriteMessagesRaw{batch, 4294967295u},
        req::ReadMessages{25, 1, 0},
        req::ReadMessagesWithLoopback{100},
        req::ReadMessagesRaw{10, 1000},
        req::ClearBuffers{},
        req::ReadVersion{},
        req::GetLastError{},
        req::ReadBatteryVoltage{},
        req::ReadProgrammingVoltage{},
        req::FastInit{{0xC1, 0x33, 0xF1, 0x81, 0x66}},
        req::FiveBaudInit{{0x33}},
        req::KlineInit{KlineInitMode::Slow, Bytes{}, Bytes{0x33}, 300u},
        req::StartPeriodicMessage{0x7E0, {2, 0x3E, 0}, 2000, true},
        req::StopPeriodicMessage{7},
        req::ClearPeriodicMessages{},
        req::AddFilter{"pass", {0xFF, 0xFF, 0xFF, 0xFF}, {0, 0, 7, 0xE8}, false},
        req::AddFilterRaw{"flow_control", {1}, {2}, true},
        req::RemoveFilter{3},
        req::ClearFilters{},
        req::GetConfig{0x805C},
        req::SetConfig{1, 500000},
        req::GetLoopback{},
        req::SetLoopback{true},
        req::GetDataRate{},
        req::Shutdown{},
    };
}

}  // namespace passrelay
