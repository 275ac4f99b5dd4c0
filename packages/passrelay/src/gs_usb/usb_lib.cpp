/*
 * Opens libusb at run time, resolves its functions into one UsbLib table and hands out a pointer
 * to it. usb_lib() calls load() under a mutex until one call succeeds; from then on the table and
 * its context stay as they are. list_devices() needs that table, and so does the DeviceList it
 * returns, whose destructor frees through it. Failures come back as text, with libusb's numeric
 * codes worded by usb_error_text().
 */
#include "gs_usb/usb_lib.hpp"

#include <dlfcn.h>

#include <fmt/format.h>
#include <mutex>

namespace passrelay::gs_usb {

namespace {

// Records only the first name that fails to resolve, so load() can run through the whole list and
// test `missing` once at the end.
template <class F>
bool bind(void* lib, const char* name, F& fn, std::string& missing) {
    fn = reinterpret_cast<F>(::dlsym(lib, name));
    if (!fn && missing.empty()) missing = name;
    return fn != nullptr;
}

std::expected<UsbLib, std::string> load() {
    void* h = ::dlopen("libusb-1.0.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char* e = ::dlerror();
        return std::unexpected(fmt::format("USB library unavailable: {}", e ? e : "libusb-1.0.so.0"));
    }
    UsbLib u;
    std::string missing;
    bind(h, "libusb_init", u.init, missing);
    bind(h, "libusb_get_device_list", u.get_device_list, missing);
    bind(h, "libusb_free_device_list", u.free_device_list, missing);
    bind(h, "libusb_ref_device", u.ref_device, missing);
    bind(h, "libusb_unref_device", u.unref_device, missing);
    bind(h, "libusb_get_device_descriptor", u.get_device_descriptor, missing);
    bind(h, "libusb_get_string_descriptor_ascii", u.get_string_descriptor_ascii, missing);
    bind(h, "libusb_get_active_config_descriptor", u.get_active_config_descriptor, missing);
    bind(h, "libusb_free_config_descriptor", u.free_config_descriptor, missing);
    bind(h, "libusb_open", u.open, missing);
    bind(h, "libusb_close", u.close, missing);
    bind(h, "libusb_claim_interface", u.claim_interface, missing);
    bind(h, "libusb_release_interface", u.release_interface, missing);
    bind(h, "libusb_control_transfer", u.control_transfer, missing);
    bind(h, "libusb_bulk_transfer", u.bulk_transfer, missing);
    bind(h, "libusb_get_bus_number", u.get_bus_number, missing);
    bind(h, "libusb_get_device_address", u.get_device_address, missing);
    if (!missing.empty()) {
        ::dlclose(h);
        return std::unexpected(fmt::format("USB library unavailable: {} is missing", missing));
    }
    // The context lands in u.ctx, which list_devices() passes back to libusb.
    int rc = u.init(&u.ctx);
    if (rc != 0) {
        ::dlclose(h);
        return std::unexpected(fmt::format("USB library unavailable: {}", usb_error_text(rc)));
    }
    return u;  // the library stays loaded for the life of the process
}

}  // namespace

// A failed load leaves `ready` false, which makes the next call try again. Once it is true, `lib`
// is not written any more, so callers can read through the returned pointer without holding the
// mutex.
std::expected<const UsbLib*, std::string> usb_lib() {
    static std::mutex mutex;
    static UsbLib lib;
    static bool ready = false;
    std::lock_guard lock(mutex);
    if (!ready) {
        auto loaded = load();
        if (!loaded) return std::unexpected(std::move(loaded.error()));
        lib = *loaded;
        ready = true;
    }
    return &lib;
}

std::string usb_error_text(int code) {
    switch (code) {
    case -1:
        return "Input/Output Error";
    case -2:
        return "Invalid parameter";
    case -3:
        return "Access denied (insufficient permissions)";
    case -4:
        return "No such device (it may have been disconnected)";
    case -5:
        return "Entity not found";
    case -6:
        return "Resource busy";
    case -7:
        return "Operation timed out";
    case -8:
        return "Overflow";
    case -9:
        return "Pipe error";
    case -10:
        return "System call interrupted (perhaps due to signal)";
    case -11:
        return "Insufficient memory";
    case -12:
        return "Operation not supported or unimplemented on this platform";
    default:
        return "Other error";
    }
}

std::expected<DeviceList, std::string> list_devices(const UsbLib& lib) {
    libusb_device** list = nullptr;
    ssize_t n = lib.get_device_list(lib.ctx, &list);
    // A negative count is a libusb error code; zero is a valid, empty list.
    if (n < 0) return std::unexpected(usb_error_text(static_cast<int>(n)));
    // Built in place because DeviceList can be neither copied nor moved: its deleted copy
    // constructor leaves no implicit move.
    return std::expected<DeviceList, std::string>(std::in_place, lib, list, static_cast<std::size_t>(n));
}

}  // namespace passrelay::gs_usb
