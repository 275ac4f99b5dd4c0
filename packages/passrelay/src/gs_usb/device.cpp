/*
 * Turns a selector and CAN options into a started gs_usb channel, and shuts that channel down
 * again. The open checks its input before it touches USB, picks exactly one matching device,
 * claims its interface and then hands the handle to a connection record. From there the adapter is
 * reset, asked for its limits, given its bit timing, drained of old input and started, in that
 * order. Failures travel up as text in std::expected, and dropping the record undoes the open
 * through the same close routine that callers use.
 */
#include "gs_usb/device.hpp"

#include <charconv>
#include <cstdio>
#include <fmt/format.h>
#include <optional>

#include "gs_usb/timing.hpp"
#include "protocol/can_rules.hpp"

namespace passrelay::gs_usb {

namespace {

constexpr std::uint8_t kOut = 0x41;  // vendor, interface, host to device
constexpr std::uint8_t kIn = 0xC1;   // vendor, interface, device to host
constexpr unsigned kFlushTimeoutMs = 10;
constexpr int kFlushReads = 32;
constexpr std::size_t kReadBytes = 4096;

// The newline is joined on first so that the line goes out in one write, which keeps output from
// other threads from landing between the text and its end.
void err_line(const std::string& text) {
    std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// "gs_usb", VID and PID are split off at the first three colons; the rest is the
// serial, which may hold colons of its own.
std::vector<std::string_view> split_selector(std::string_view s) {
    std::vector<std::string_view> parts;
    for (;;) {
        // Once three parts are cut the search for colons stops: "gs_usb:1D50:606F:A:B" gives four
        // fields, the last being "A:B". Fewer than three colons give fewer than four fields, which
        // gs_usb_open refuses. The parts are views into the caller's text and must not outlive it.
        auto colon = parts.size() < 3 ? s.find(':') : std::string_view::npos;
        parts.push_back(s.substr(0, colon));
        if (colon == std::string_view::npos) return parts;
        s.remove_prefix(colon + 1);
    }
}

// The serial string through a 255-byte buffer, or nothing.
std::optional<std::string> read_serial(const UsbLib& usb, libusb_device_handle* h, std::uint8_t index) {
    // In USB descriptors, string index 0 means that the device has no such string.
    if (index == 0) return std::nullopt;
    unsigned char buf[255];
    int n = usb.get_string_descriptor_ascii(h, index, buf, sizeof buf);
    if (n < 0) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

struct Endpoints {
    std::uint8_t interface_number = 0, ep_in = 0, ep_out = 0;
};

// Looks only at the first alternate setting of the first interface and takes the first bulk
// endpoint in each direction. Both must exist. The numbers are copied out, so the result does not
// depend on the descriptor, which is freed on return.
std::expected<Endpoints, std::string> find_endpoints(const UsbLib& usb, libusb_device* dev) {
    libusb_config_descriptor* cfg = nullptr;
    int rc = usb.get_active_config_descriptor(dev, &cfg);
    if (rc != 0) return std::unexpected(usb_error_text(rc));
    // Built only after the descriptor was fetched, so each later return, the error ones included,
    // frees it once.
    struct Free {
        const UsbLib& usb;
        libusb_config_descriptor* cfg;
        ~Free() { usb.free_config_descriptor(cfg); }
    } free_cfg{usb, cfg};
    if (cfg->bNumInterfaces == 0 || !cfg->interface || !cfg->interface[0].altsetting)
        return std::unexpected(std::string("No USB interface"));
    const libusb_interface& iface = cfg->interface[0];
    if (iface.num_altsetting <= 0) return std::unexpected(std::string("No USB interface descriptor"));
    const libusb_interface_descriptor& alt = iface.altsetting[0];
    std::optional<std::uint8_t> in, out;
    for (int i = 0; i < alt.bNumEndpoints; ++i) {
        const libusb_endpoint_descriptor& ep = alt.endpoint[i];
        // The low two bits of the attributes hold the transfer type, and 2 is bulk.
        if ((ep.bmAttributes & 3) != 2) continue;
        // The top address bit gives the direction: 0x81 is an IN endpoint, 0x02 an OUT endpoint.
        // The address is kept with that bit, as libusb transfers expect it.
        if (ep.bEndpointAddress & 0x80) {
            if (!in) in = ep.bEndpointAddress;
        } else if (!out) {
            out = ep.bEndpointAddress;
        }
    }
    if (!in) return std::unexpected(std::string("No bulk-IN"));
    if (!out) return std::unexpected(std::string("No bulk-OUT"));
    return Endpoints{alt.bInterfaceNumber, *in, *out};
}

std::expected<void, std::string> send_mode(const UsbLib& usb, libusb_device_handle* h, std::uint32_t mode,
                                           std::uint32_t flags) {
    const std::uint32_t w[2] = {mode, flags};
    return gs_usb_control_out(usb, h, kRequestMode, 0, 0, pack_u32_le(w));
}

}  // namespace

std::expected<std::uint16_t, std::string> parse_hex_u16(std::string_view field) {
    if (field.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
    std::string_view digits = field;
    // std::from_chars does not accept a leading plus, so one is removed by hand. A lone "+" then
    // falls to the invalid-digit text.
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
    std::uint16_t v = 0;
    const char* last = digits.data() + digits.size();
    // "1D50" gives 0x1D50 and "10000" is out of range. "0x1D50" stops at the x, so the end check
    // below refuses it. A minus sign is refused as well, because the target is unsigned.
    const auto [end, ec] = std::from_chars(digits.data(), last, v, 16);
    if (ec == std::errc::result_out_of_range)
        return std::unexpected(std::string("number too large to fit in target type"));
    if (ec != std::errc{} || end != last) return std::unexpected(std::string("invalid digit found in string"));
    return v;
}

bool find_gs_usb_device(const UsbLib& usb, libusb_device* dev, std::uint16_t vid, std::uint16_t pid,
                        std::string_view serial) {
    libusb_device_descriptor d{};
    if (usb.get_device_descriptor(dev, &d) != 0) return false;
    if (d.idVendor != vid || d.idProduct != pid) return false;
    // The wildcard is settled before the device is opened, so matching with it needs no access
    // rights or working driver.
    if (serial == "*") return true;
    libusb_device_handle* h = nullptr;
    // A device that cannot be opened counts as no match, not as an error, so the caller sees it
    // only as a lower count.
    if (usb.open(dev, &h) != 0) return false;
    auto s = read_serial(usb, h, d.iSerialNumber);
    usb.close(h);
    // A device whose serial could not be read does not match, even when the wanted serial is
    // empty.
    return s && *s == serial;
}

std::expected<void, std::string> gs_usb_control_out(const UsbLib& usb, libusb_device_handle* h, std::uint8_t request,
                                                    std::uint16_t value, std::uint16_t index,
                                                    std::span<const std::uint8_t> payload) {
    // The transfer function takes a writable buffer, hence the copy of the read-only payload. Its
    // size is passed as 16 bits, so a payload must stay below 65536 bytes.
    std::vector<unsigned char> buf(payload.begin(), payload.end());
    int n = usb.control_transfer(h, kOut, request, value, index, buf.data(), static_cast<std::uint16_t>(buf.size()),
                                 kControlTimeoutMs);
    if (n < 0) return std::unexpected(usb_error_text(n));
    if (static_cast<std::size_t>(n) < buf.size()) return std::unexpected(std::string("Short gs_usb control write"));
    return {};
}

std::expected<std::vector<std::uint8_t>, std::string> gs_usb_control_in(const UsbLib& usb, libusb_device_handle* h,
                                                                        std::uint8_t request, std::size_t length) {
    std::vector<std::uint8_t> buf(length, 0);
    int n =
        usb.control_transfer(h, kIn, request, 0, 0, buf.data(), static_cast<std::uint16_t>(length), kControlTimeoutMs);
    if (n < 0) return std::unexpected(usb_error_text(n));
    // Callers read fixed offsets out of the reply without checking its size, so anything but the
    // exact length has to fail here.
    if (static_cast<std::size_t>(n) != length)
        return std::unexpected(fmt::format("Short gs_usb capability read: {}/{}", n, length));
    return buf;
}

std::expected<void, std::string> gs_usb_bit_timing(const UsbLib& usb, libusb_device_handle* h, std::uint8_t request,
                                                   std::uint32_t clock_hz, std::span<const std::uint8_t> limits,
                                                   std::uint32_t bitrate) {
    auto t = find_bit_timing(request, clock_hz, limits, bitrate);
    // When no timing fits the clock and limits, nothing is sent and the adapter keeps what it had.
    if (!t) return std::unexpected(std::move(t.error()));
    err_line(fmt::format("gs_usb timing {}: prop={} phase1={} phase2={} sjw={} brp={}", bitrate, t->prop, t->phase1,
                         t->phase2, t->sjw, t->brp));
    // The order of these five words is the wire format. They pack into 20 bytes.
    const std::uint32_t w[5] = {t->prop, t->phase1, t->phase2, t->sjw, t->brp};
    return gs_usb_control_out(usb, h, request, 0, 0, pack_u32_le(w));
}

GsUsbConnection::~GsUsbConnection() {
    // A record that was never given a device has nothing to shut down.
    if (!usb || !handle) return;
    if (auto r = gs_usb_close(*this); !r) err_line(fmt::format("gs_usb close failed: {}", r.error()));
    if (claimed) {
        usb->release_interface(handle, interface_number);
        claimed = false;
    }
    // The handle goes last because the mode reset and the release both still use it.
    usb->close(handle);
}

std::expected<void, std::string> gs_usb_close(GsUsbConnection& c) {
    // A second call does nothing and reports success, even if the first one failed. The destructor
    // relies on this after an explicit close.
    if (c.closed) return {};
    // The reset is addressed to the interface, so it is sent while the interface is still claimed.
    // Its failure does not stop the release, and it takes precedence in the result.
    auto reset = send_mode(*c.usb, c.handle, kModeReset, 0);
    int rc = c.usb->release_interface(c.handle, c.interface_number);
    c.claimed = false;
    c.closed = true;
    if (!reset) return reset;
    if (rc != 0) return std::unexpected(usb_error_text(rc));
    return {};
}

std::expected<std::unique_ptr<GsUsbConnection>, std::string> gs_usb_open(std::string_view selector,
                                                                         const CanOpenOptions& options) {
    using R = std::expected<std::unique_ptr<GsUsbConnection>, std::string>;
    auto fail = [](std::string text) { return R(std::unexpect, std::move(text)); };
    if (auto ok = validate_can_options(options); !ok) return fail(ok.error());
    if (options.device_name) return fail("Native CAN selects the device using selector; omit the vendor device_name");
    auto fields = split_selector(selector);
    if (fields.size() != 4 || fields[0] != "gs_usb")
        return fail("Use gs_usb:VID:PID:SERIAL from EnumerateNativeCanDevices");
    auto vid = parse_hex_u16(fields[1]);
    if (!vid) return fail(vid.error());
    auto pid = parse_hex_u16(fields[2]);
    if (!pid) return fail(pid.error());
    auto lib = usb_lib();
    if (!lib) return fail(lib.error());
    // The connection keeps a plain pointer to this table, so the table must outlive every
    // connection.
    const UsbLib& usb = **lib;

    libusb_device* dev = nullptr;
    {
        auto list = list_devices(usb);
        if (!list) return fail(list.error());
        // All matches are counted instead of stopping at the first. With two equal adapters and
        // "*" as serial the open fails with "found 2" and does not pick one by chance.
        std::size_t found = 0;
        for (std::size_t i = 0; i < list->size(); ++i) {
            if (!find_gs_usb_device(usb, (*list)[i], *vid, *pid, fields[3])) continue;
            if (found++ == 0) dev = (*list)[i];
        }
        if (found != 1)
            return fail(fmt::format("Expected exactly one gs_usb {:04x}:{:04x}; found {}", *vid, *pid, found));
        usb.ref_device(dev);  // kept past the list
    }
    // The reference covers the descriptor lookup and the open. An open libusb handle holds its own
    // reference, so this one can go on every return.
    struct Unref {
        const UsbLib& usb;
        libusb_device* dev;
        ~Unref() { usb.unref_device(dev); }
    } unref{usb, dev};

    auto eps = find_endpoints(usb, dev);
    if (!eps) return fail(eps.error());
    libusb_device_handle* h = nullptr;
    if (int rc = usb.open(dev, &h); rc != 0)
        return fail(fmt::format("Open gs_usb: {}; a compatible Windows USB driver is required", usb_error_text(rc)));
    // No record owns the handle yet, so a failed claim has to close it here.
    if (int rc = usb.claim_interface(h, eps->interface_number); rc != 0) {
        usb.close(h);
        return fail(usb_error_text(rc));
    }

    // From here on dropping the record resets the mode, releases and closes.
    auto c = std::make_unique<GsUsbConnection>();
    c->usb = &usb;
    c->handle = h;
    c->claimed = true;
    c->interface_number = eps->interface_number;
    c->ep_in = eps->ep_in;
    c->ep_out = eps->ep_out;
    // Zero point for the time stamps that decode_pending computes when the adapter supplies none.
    c->epoch = std::chrono::steady_clock::now();
    c->fd = options.data_bitrate.has_value();
    c->listen_only = options.listen_only;

    const std::uint32_t host_format[1] = {0x0000BEEF};
    if (auto r = gs_usb_control_out(usb, h, kRequestHostFormat, 1, c->interface_number, pack_u32_le(host_format)); !r)
        return fail(r.error());
    // The channel is stopped before any timing is set, whatever state it was left in.
    if (auto r = send_mode(usb, h, kModeReset, 0); !r) return fail(r.error());
    auto bt = gs_usb_control_in(usb, h, kRequestBtConst, 40);
    if (!bt) return fail(bt.error());
    // The 40 bytes hold the feature bits at offset 0, the clock at 4 and the 32 bytes of timing
    // limits from 8 on.
    const std::uint32_t features = read_u32_le(*bt, 0);
    const std::uint32_t clock = read_u32_le(*bt, 4);
    // This choice also fixes the received frame size, because decode_pending then expects four
    // more bytes per frame. It must agree with the start flags sent below.
    c->hw_timestamps = (features & kFeatureHwTimestamp) != 0;
    if (options.listen_only && !(features & kFeatureListenOnly)) return fail("gs_usb does not support listen-only");
    err_line(fmt::format("gs_usb {:04x}:{:04x}: features=0x{:X}, clock={} Hz", *vid, *pid, features, clock));
    const std::span<const std::uint8_t> bt_bytes(*bt);
    if (auto r = gs_usb_bit_timing(usb, h, kRequestBitTiming, clock, bt_bytes.subspan(8, 32), options.nominal_bitrate);
        !r)
        return fail(r.error());

    if (options.data_bitrate) {
        if (!(features & kFeatureFd)) return fail("gs_usb does not advertise CAN FD");
        if (!(features & kFeatureBtConstExt)) return fail("Native gs_usb FD requires extended timing constants");
        // The extended reply carries its own clock at offset 4, and the data-phase limits are its
        // last 32 bytes, 40 to 71.
        auto ext = gs_usb_control_in(usb, h, kRequestBtConstExt, 72);
        if (ext) {
            const std::span<const std::uint8_t> ext_bytes(*ext);
            if (auto r = gs_usb_bit_timing(usb, h, kRequestDataBitTiming, read_u32_le(ext_bytes, 4),
                                           ext_bytes.subspan(40, 32), *options.data_bitrate);
                !r)
                return fail(r.error());
        } else if (features == 0x5B3 && *vid == 0x1D50 && *pid == 0x606F && clock == 40'000'000) {
            // Early FD firmware of this adapter answers no extended constants; its data
            // phase is known to take these limits.
            err_line(fmt::format("legacy candleLightFD BT_CONST_EXT: {}; using existing dunmarra data-phase limits",
                                 ext.error()));
            if (auto r = gs_usb_bit_timing(usb, h, kRequestDataBitTiming, clock, pack_limits(kLegacyDataLimits),
                                           *options.data_bitrate);
                !r)
                return fail(r.error());
        } else {
            return fail(ext.error());
        }
    }

    // Stale input from before the reset is read and thrown away.
    std::vector<unsigned char> scratch(kReadBytes);
    // Bounded so that steady input cannot hold up the open: at most 32 reads of 10 ms, about 320
    // ms. A quiet endpoint ends the loop at its first time-out, and other read errors end it too
    // without failing the open. It runs before the start so that no frame of the new session is
    // lost.
    for (int i = 0; i < kFlushReads; ++i) {
        int got = 0;
        if (usb.bulk_transfer(h, c->ep_in, scratch.data(), static_cast<int>(scratch.size()), &got, kFlushTimeoutMs) !=
            0)
            break;
    }
    // The start flags use the same bit values as the feature bits. An FD channel with hardware
    // time stamps starts with 0x110.
    const std::uint32_t flags = (c->listen_only ? kFeatureListenOnly : 0u) |
                                (c->hw_timestamps ? kFeatureHwTimestamp : 0u) | (c->fd ? kFeatureFd : 0u);
    if (auto r = send_mode(usb, h, kModeStart, flags); !r) return fail(r.error());
    return R(std::move(c));
}

}  // namespace passrelay::gs_usb
