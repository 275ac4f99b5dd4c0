// The adapter inventory against the simulated libusb: allow-list, strings, feature
// bits, and the records repeated for adapters in use.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gs_usb/inventory.hpp"
#include "sim_session.hpp"

namespace passrelay::gs_usb {
namespace {

// One inventory of the adapters `script` describes, with what it wrote to standard error.
std::vector<NativeCanDeviceInfo> inventory(const std::string& script, std::string& err) {
    testing_sim::load(script);
    testing::internal::CaptureStderr();
    auto r = enumerate_gs_usb_devices();
    err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or(std::vector<NativeCanDeviceInfo>{});
}

TEST(GsUsbInventory, RecordsInListOrder) {
    std::string err;
    auto got = inventory(
        "device 1d50:606e\nserial X\n"  // not on the allow-list
        "device 1d50:606f\nserial 003A00\nproduct CAN adapter\nfeatures 0x5B3\n"
        "device 1209:2323\nserial none\nproduct none\nfeatures 0x100\n"  // FD without extended constants
        "device 16d0:10b8\nserial unreadable\nproduct unreadable\nfeatures 0x11\n"
        "device 1cd2:606f\nserial S2\nfeatures 0x5B3\ncontrol 4 short=39\n"
        "device 1209:ca01\nserial S3\nfeatures 0x500\n",
        err);
    EXPECT_EQ(err, "");
    const std::vector<NativeCanDeviceInfo> want = {
        {"gs_usb:1d50:606f:003A00", "CAN adapter", "003A00", "gs_usb", true, true, true},
        {"gs_usb:1209:2323:*", "gs_usb", "", "gs_usb", false, false, false},
        {"gs_usb:16d0:10b8:*", "gs_usb", "", "gs_usb", false, true, true},
        {"gs_usb:1cd2:606f:S2", "gs_usb", "S2", "gs_usb", false, false, false},
        {"gs_usb:1209:ca01:S3", "gs_usb", "S3", "gs_usb", true, false, false},
    };
    EXPECT_EQ(got, want);
    // Nothing is claimed, every adapter is closed again, the constants are asked with
    // wValue 0 and wIndex 0.
    auto trace = testing_sim::trace_lines();
    int opens = 0, closes = 0;
    for (const auto& l : trace) {
        opens += l.find(" open -> 0") != std::string::npos;
        closes += l.find(" close") != std::string::npos;
        EXPECT_EQ(l.find("claim"), std::string::npos) << l;
        EXPECT_EQ(l.rfind("d0 ", 0), std::string::npos) << l;
    }
    EXPECT_EQ(opens, 5);
    EXPECT_EQ(closes, 5);
    EXPECT_TRUE(testing_sim::in_order(trace, {"d1 ctrl-in type=0xC1 req=4 value=0 index=0 len=40 -> 40"}));
}

TEST(GsUsbInventory, AdaptersInUseRepeatTheirLastRecord) {
    const std::string first =
        "device 1d50:606f bus=1 address=4\nserial A\nproduct P\n"
        "device 1d50:6070 bus=1 address=5\nserial B\n"
        "device 1209:0001 bus=2 address=4\nserial C\n";
    std::string err;
    auto before = inventory(first, err);
    ASSERT_EQ(before.size(), 3u);

    // Now: the first is busy on open, the second refuses access, the third opens but its
    // interface is claimed elsewhere, so the constants request is busy.
    auto during = inventory(
        "device 1d50:606f bus=1 address=4\nserial A\nopen -6\n"
        "device 1d50:6070 bus=1 address=5\nopen -3\n"
        "device 1209:0001 bus=2 address=4\nserial C\ncontrol 4 fail=-6\n",
        err);
    EXPECT_EQ(err, "");
    EXPECT_EQ(during, before);

    // Another address, or another failure, is not the same adapter in use.
    auto after = inventory(
        "device 1d50:606f bus=1 address=9\nopen -6\n"
        "device 1d50:6070 bus=1 address=5\nopen -1\n"
        "device 1209:0001 bus=2 address=4\nserial C\n",
        err);
    EXPECT_EQ(err, "USB inventory 1d50:606f: Resource busy\nUSB inventory 1d50:6070: Input/Output Error\n");
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0], before[2]);

    // Records of adapters not seen in a run are forgotten.
    EXPECT_TRUE(inventory("device 1d50:6070 bus=1 address=5\nopen -3\n", err).empty());
    EXPECT_EQ(err, "USB inventory 1d50:6070: Access denied (insufficient permissions)\n");
}

TEST(GsUsbInventory, AllowList) {
    struct Pair {
        std::uint16_t vid, pid;
        bool allowed;
    };
    const Pair pairs[] = {{0x1D50, 0x606D, true},  {0x1D50, 0x606F, true},  {0x1D50, 0x6070, true},
                          {0x1CD2, 0x606F, true},  {0x1209, 0x0001, true},  {0x1209, 0x2323, true},
                          {0x1209, 0xCA01, true},  {0x16D0, 0x10B8, true},  {0x16D0, 0x0F30, true},
                          {0x1D50, 0x606E, false}, {0x1CD2, 0x606D, false}, {0x0000, 0x0000, false}};
    for (const auto& p : pairs) EXPECT_EQ(gs_usb_allowed(p.vid, p.pid), p.allowed) << std::hex << p.vid << ":" << p.pid;
}

}  // namespace
}  // namespace passrelay::gs_usb
