/*
 * Walks the attached USB devices, keeps those on the allow-list and builds one record per adapter
 * from its string descriptors and one vendor control request. A single mutex covers the whole run,
 * so two threads cannot interleave their requests or see a half-built cache. Each run fills a new
 * cache beside the previous one and swaps it in at the end, so an early error return leaves the
 * old records in place. An exception instead poisons the shared state, and later calls fail before
 * they touch USB.
 */
#include "gs_usb/inventory.hpp"

#include <cstdio>
#include <exception>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include "gs_usb/timing.hpp"
#include "gs_usb/usb_lib.hpp"
#include "protocol/json.hpp"

namespace passrelay::gs_usb {

namespace {

constexpr std::uint8_t kIn = 0xC1;
constexpr std::uint8_t kRequestBtConst = 4;
constexpr unsigned kTimeoutMs = 1000;

using CacheKey = std::tuple<std::uint8_t, std::uint8_t, std::uint16_t, std::uint16_t>;  // bus, address, vid, pid
using Cache = std::map<CacheKey, NativeCanDeviceInfo>;

struct InventoryState {
    std::mutex mutex;
    bool poisoned = false;
    Cache cache;
};

InventoryState& state() {
    static InventoryState s;
    return s;
}

// Marks the lock poisoned when the inventory unwinds by an exception.
struct PoisonOnUnwind {
    bool& poisoned;
    // Compared with the count at destruction, so a run started while some other exception is
    // already unwinding is not taken for a failure: only a higher count poisons.
    int exceptions = std::uncaught_exceptions();
    ~PoisonOnUnwind() {
        if (std::uncaught_exceptions() > exceptions) poisoned = true;
    }
};

std::optional<std::string> read_string(const UsbLib& usb, libusb_device_handle* h, std::uint8_t index) {
    // In USB, string index 0 means the device has no such string, so no request is sent.
    if (index == 0) return std::nullopt;
    unsigned char buf[255];
    int n = usb.get_string_descriptor_ascii(h, index, buf, sizeof buf);
    if (n < 0) return std::nullopt;
    std::string s(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    if (!json::valid_utf8(s)) return std::nullopt;
    return s;
}

}  // namespace

bool gs_usb_allowed(std::uint16_t vid, std::uint16_t pid) {
    static constexpr std::uint16_t kAllowed[][2] = {{0x1D50, 0x606D}, {0x1D50, 0x606F}, {0x1D50, 0x6070},
                                                    {0x1CD2, 0x606F}, {0x1209, 0x0001}, {0x1209, 0x2323},
                                                    {0x1209, 0xCA01}, {0x16D0, 0x10B8}, {0x16D0, 0x0F30}};
    for (const auto& a : kAllowed)
        if (a[0] == vid && a[1] == pid) return true;
    return false;
}

std::expected<std::vector<NativeCanDeviceInfo>, std::string> enumerate_gs_usb_devices() {
    InventoryState& st = state();
    std::lock_guard lock(st.mutex);
    if (st.poisoned) return std::unexpected(std::string("poisoned lock: another task failed inside"));
    // Declared after the lock, so it is destroyed first and writes the flag while the mutex is
    // still held.
    PoisonOnUnwind guard{st.poisoned};

    auto lib = usb_lib();
    if (!lib) return std::unexpected(std::move(lib.error()));
    const UsbLib& usb = **lib;
    auto list = list_devices(usb);
    if (!list) return std::unexpected(std::move(list.error()));

    Cache fresh;
    std::vector<NativeCanDeviceInfo> out;
    for (std::size_t i = 0; i < list->size(); ++i) {
        libusb_device* dev = (*list)[i];
        libusb_device_descriptor d{};
        if (usb.get_device_descriptor(dev, &d) != 0) continue;
        if (!gs_usb_allowed(d.idVendor, d.idProduct)) continue;
        const CacheKey key{usb.get_bus_number(dev), usb.get_device_address(dev), d.idVendor, d.idProduct};
        auto reuse = [&] {
            auto hit = st.cache.find(key);
            if (hit == st.cache.end()) return false;
            // Copied into the new cache as well, or an adapter busy for two runs in a row would
            // lose its record after the first.
            fresh[key] = hit->second;
            out.push_back(hit->second);
            return true;
        };
        libusb_device_handle* h = nullptr;
        if (int rc = usb.open(dev, &h); rc != 0) {
            if ((rc == LIBUSB_ERROR_ACCESS || rc == LIBUSB_ERROR_BUSY) && reuse()) continue;
            std::string line =
                fmt::format("USB inventory {:04x}:{:04x}: {}\n", d.idVendor, d.idProduct, usb_error_text(rc));
            std::fwrite(line.data(), 1, line.size(), stderr);
            continue;
        }
        NativeCanDeviceInfo info;
        info.serial = read_string(usb, h, d.iSerialNumber).value_or("");
        info.name = read_string(usb, h, d.iProduct).value_or("gs_usb");
        unsigned char bt[40] = {};
        int n = usb.control_transfer(h, kIn, kRequestBtConst, 0, 0, bt, sizeof bt, kTimeoutMs);
        // Closed before the result is examined, so the busy path below cannot leak the handle.
        usb.close(h);
        // On Linux an adapter whose interface the bridge has claimed still opens, but its
        // control requests then fail busy: it is in use, like a busy open.
        if (n == LIBUSB_ERROR_BUSY && reuse()) continue;
        // A short or failed read counts as no features: 39 bytes give 0, and the adapter is still
        // listed, with all three capability flags false.
        const std::uint32_t features = n == 40 ? read_u32_le(std::span<const std::uint8_t>(bt, 40), 0) : 0;
        info.selector = fmt::format("gs_usb:{:04x}:{:04x}:{}", d.idVendor, d.idProduct,
                                    info.serial.empty() ? std::string("*") : info.serial);
        info.backend = "gs_usb";
        // Both bits are needed: features 0x100 alone give false, while 0x5B3 & 0x500 is 0x500 and
        // gives true.
        info.supports_can_fd = (features & 0x500) == 0x500;
        info.supports_listen_only = (features & 0x1) != 0;
        info.supports_hardware_timestamps = (features & 0x10) != 0;
        fresh[key] = info;
        out.push_back(std::move(info));
    }
    st.cache = std::move(fresh);
    return out;
}

}  // namespace passrelay::gs_usb
