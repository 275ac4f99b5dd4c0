// The process's libusb: loaded at first use with dlopen("libusb-1.0.so.0") and bound
// function by function, with one library context shared by the inventory and the
// gs_usb worker.
//
// Loaded at run time rather than linked, so that both bridge bitnesses build from the
// one libusb header without a 32-bit development package; the 32-bit bridge needs a
// 32-bit libusb-1.0.so.0 only where it actually drives an adapter. A missing library
// is an error text like any other USB failure.
#pragma once

#include <libusb-1.0/libusb.h>

#include <expected>
#include <string>

namespace passrelay::gs_usb {

struct UsbLib {
    libusb_context* ctx = nullptr;
    decltype(&::libusb_init) init = nullptr;
    decltype(&::libusb_get_device_list) get_device_list = nullptr;
    decltype(&::libusb_free_device_list) free_device_list = nullptr;
    decltype(&::libusb_ref_device) ref_device = nullptr;
    decltype(&::libusb_unref_device) unref_device = nullptr;
    decltype(&::libusb_get_device_descriptor) get_device_descriptor = nullptr;
    decltype(&::libusb_get_string_descriptor_ascii) get_string_descriptor_ascii = nullptr;
    decltype(&::libusb_get_active_config_descriptor) get_active_config_descriptor = nullptr;
    decltype(&::libusb_free_config_descriptor) free_config_descriptor = nullptr;
    decltype(&::libusb_open) open = nullptr;
    decltype(&::libusb_close) close = nullptr;
    decltype(&::libusb_claim_interface) claim_interface = nullptr;
    decltype(&::libusb_release_interface) release_interface = nullptr;
    decltype(&::libusb_control_transfer) control_transfer = nullptr;
    decltype(&::libusb_bulk_transfer) bulk_transfer = nullptr;
    decltype(&::libusb_get_bus_number) get_bus_number = nullptr;
    decltype(&::libusb_get_device_address) get_device_address = nullptr;
};

// The loaded library with its context, created on the first call and kept for the
// life of the process. Failure (library missing, an export missing, libusb_init
// failing) is retried on the next call; its text names the cause.
std::expected<const UsbLib*, std::string> usb_lib();

// Text of a libusb result code (-1..-12; anything else "Other error").
std::string usb_error_text(int code);

// The device list, released (devices unreferenced) when the object goes.
class DeviceList {
public:
    DeviceList(const UsbLib& lib, libusb_device** list, std::size_t count) : lib_(&lib), list_(list), count_(count) {}
    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;
    ~DeviceList() {
        if (list_) lib_->free_device_list(list_, 1);
    }
    std::size_t size() const { return count_; }
    libusb_device* operator[](std::size_t i) const { return list_[i]; }

private:
    const UsbLib* lib_;
    libusb_device** list_;
    std::size_t count_;
};

std::expected<DeviceList, std::string> list_devices(const UsbLib& lib);

}  // namespace passrelay::gs_usb
