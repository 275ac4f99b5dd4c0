// The device records' field lists: one place that names every key in wire
// order, for the bridge's response writer and reader and for the desktop
// program's device list. The desktop's record of a pass-thru device carries
// two flags the bridge does not report (listen-only, termination); where a
// record has them they stand in their places among the others.
#pragma once

#include <type_traits>

#include "protocol/request_fields.hpp"
#include "protocol/response.hpp"

namespace passrelay {

// The visitor gets (wire key, member, presence). Required members must be
// present; Defaulted ones may be left out (the member keeps its initialiser);
// std::optional members may also be null.
template <class T, class V>
requires std::is_same_v<std::remove_const_t<T>, NativeCanDeviceInfo>
void device_fields(T& d, V&& v) {
    using enum detail::Presence;
    v("selector", d.selector, Required);
    v("name", d.name, Required);
    v("serial", d.serial, Required);
    v("backend", d.backend, Required);
    v("supports_can_fd", d.supports_can_fd, Defaulted);
    v("supports_listen_only", d.supports_listen_only, Defaulted);
    v("supports_hardware_timestamps", d.supports_hardware_timestamps, Defaulted);
}

// DeviceInfo, and the desktop's record of a pass-thru device.
template <class T, class V>
requires requires(T& d) {
    d.dll_path;
    d.supported_protocols;
}
void device_fields(T& d, V&& v) {
    using enum detail::Presence;
    v("name", d.name, Required);
    v("vendor", d.vendor, Required);
    v("dllPath", d.dll_path, Required);
    v("canIso15765", d.can_iso15765, Required);
    v("canIso11898", d.can_iso11898, Required);
    v("compatible", d.compatible, Required);
    v("supportsCan", d.supports_can, Defaulted);
    v("supportsCanFd", d.supports_can_fd, Defaulted);
    if constexpr (requires { d.supports_listen_only; }) v("supportsListenOnly", d.supports_listen_only, Defaulted);
    v("supportsKline", d.supports_kline, Defaulted);
    if constexpr (requires { d.supports_termination; }) v("supportsTermination", d.supports_termination, Defaulted);
    v("bitness", d.bitness, Required);
    v("available", d.available, Required);
    v("unavailableReason", d.unavailable_reason, Defaulted);
    v("apiVersion", d.api_version, Required);
    v("supportedProtocols", d.supported_protocols, Required);
    v("baudRates", d.baud_rates, Defaulted);
    v("initModes", d.init_modes, Defaulted);
}

}  // namespace passrelay
