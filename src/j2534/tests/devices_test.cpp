// The device list over registry fixtures and real library files: which
// entries are listed, their fields, order, the gs_usb part and the bridge check.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "bridge_process.hpp"
#include "j2534/devices.hpp"

namespace qv::j2534 {
namespace {

namespace fs = std::filesystem;
using passrelay::NativeCanDeviceInfo;
using passrelay::j2534::FileRegistry;
using passrelay::testing_support::TempDir;

// Crafted image headers: PE with a machine field, or plain text.
std::string write_pe(const TempDir& d, const std::string& name, std::uint16_t machine) {
    // Only the parts of a PE image that the bitness check can need are filled in: the MZ magic,
    // the header offset 0x40 stored at 0x3C, the signature at that offset and the machine field
    // right behind it. The remaining bytes stay zero.
    std::string bytes(0x48, '\0');
    bytes[0] = 'M';
    bytes[1] = 'Z';
    bytes[0x3C] = 0x40;
    // The explicit length keeps the two NUL bytes of the signature; a plain literal would end
    // after "PE" and the replacement would shorten the image by two bytes.
    bytes.replace(0x40, 4, std::string("PE\0\0", 4));
    // The machine field is little-endian, so 0x8664 is stored as 64 86.
    bytes[0x44] = static_cast<char>(machine & 0xFF);
    bytes[0x45] = static_cast<char>(machine >> 8);
    // The temporary stream closes at the end of the statement, so the file is complete before its
    // path is handed out.
    std::ofstream(d.file(name), std::ios::binary) << bytes;
    return d.file(name);
}

// Lists the devices of one registry text. The version probe answers with a marker no key contains,
// so an `api_version` of "04.04-probed" can only have come from the probe.
std::vector<J2534DeviceInfo> scan(const std::string& ini, const NativeInventory& usb = {}) {
    FileRegistry reg;
    reg.add_text(ini);
    return enumerate_j2534_devices(
        reg, [](const std::string&) { return std::string("04.04-probed"); }, usb);
}

// Seven entries go in and six come out. Without flags an entry under 05.00 counts as offering CAN
// and ISO 15765, while one under 04.04 offers neither and is dropped. The letters appended to some
// library paths make them name no file and keep them distinct, so that no entry disappears as a
// duplicate path instead.
TEST(DeviceList, FlagsVersionsAndAvailability) {
    TempDir d;
    std::string pe32 = write_pe(d, "a32.dll", 0x014C), pe64 = write_pe(d, "a64.dll", 0x8664),
                arm = write_pe(d, "arm.dll", 0x01C4);
    std::ofstream(d.file("text.so")) << "hello";
    std::string ini = "[SOFTWARE\\PassThruSupport.05.00\\NoFlags]\nName=NoFlags\nFunctionLibrary=\"" + pe64 +
                      "\"\n"
                      "[SOFTWARE\\PassThruSupport.04.04\\NoFlags04]\nName=NoFlags04\nFunctionLibrary=\"" +
                      pe64 +
                      "x\"\n"
                      "[SOFTWARE\\PassThruSupport.05.00\\CanOff]\nName=CanOff\nFunctionLibrary=\"" +
                      pe32 +
                      "\"\nCAN=0\n"
                      "[SOFTWARE\\PassThruSupport.04.04\\Text]\nName=Text\nFunctionLibrary=\"" +
                      d.file("text.so") +
                      "\"\nCAN=1\n"
                      "[SOFTWARE\\PassThruSupport.05.00\\Arm]\nName=Arm\nFunctionLibrary=\"" +
                      arm +
                      "\"\n"
                      "[SOFTWARE\\PassThruSupport.04.04\\Missing]\nName=Missing\nFunctionLibrary=\"" +
                      d.file("none.dll") +
                      "\"\nCAN=1\n"
                      "[SOFTWARE\\PassThruSupport.04.04\\Kline]\nName=Kline\nFunctionLibrary=\"" +
                      pe32 + "k\"\nISO15765=1\nISO9141=1\n";
    auto list = scan(ini);
    // `operator[]` creates a missing name with default fields, so the absence of NoFlags04 has to
    // be checked with `contains`.
    std::map<std::string, J2534DeviceInfo> by;
    for (auto& x : list) by[x.name] = x;
    ASSERT_EQ(list.size(), 6u) << "NoFlags04 offers neither CAN nor ISO 15765";
    EXPECT_FALSE(by.contains("NoFlags04"));

    const auto& nf = by["NoFlags"];
    EXPECT_TRUE(nf.can_iso11898 && nf.can_iso15765 && nf.supports_can);
    EXPECT_EQ(nf.supported_protocols, (std::vector<std::string>{"CAN", "ISO-TP"}));
    EXPECT_EQ(nf.api_version, "05.00");
    EXPECT_EQ(nf.bitness, 64);

    // CAN=0 overrides only the CAN default of 05.00 and ISO 15765 stays on; `supports_can` follows
    // the CAN flag alone. The 32 bits come from machine 0x014C.
    const auto& co = by["CanOff"];
    EXPECT_FALSE(co.can_iso11898);
    EXPECT_TRUE(co.can_iso15765);
    EXPECT_FALSE(co.supports_can);
    EXPECT_EQ(co.supported_protocols, (std::vector<std::string>{"ISO-TP"}));
    EXPECT_EQ(co.bitness, 32);
    EXPECT_EQ(co.bridge_bitness, 32);

    // A text file, an image for another machine and a missing file all give the same reason. They
    // also share the fallback values: Arm is registered under 05.00 and still reports 04.04.
    for (const char* n : {"Text", "Arm", "Missing"}) {
        const auto& u = by[n];
        EXPECT_FALSE(u.available) << n;
        EXPECT_EQ(u.unavailable_reason, "DLL not found") << n;
        EXPECT_EQ(u.api_version, "04.04") << n;
        EXPECT_EQ(u.bitness, 64) << n;
        EXPECT_EQ(u.bridge_bitness, 64) << n;
    }
    // The protocol flags come from the registry entry, so K-Line support is reported even though
    // the library file does not exist.
    EXPECT_FALSE(by["Kline"].available);
    EXPECT_TRUE(by["Kline"].supports_kline);
}

// Covers three rules at once. V5 and V4 share a path, so one of them goes; X.DLL differs from
// x.dll only in case and stays a separate device. Tags in parentheses are cut from names even when
// glued to the text, and runs of spaces shrink to one, so a name that is only a tag becomes empty.
TEST(DeviceList, DedupeNamesAndOrder) {
    TempDir d;
    std::string lib = write_pe(d, "x.dll", 0x8664);
    std::string upper = d.path() + "/X.DLL";
    write_pe(d, "X.DLL", 0x8664);
    std::string ini = "[SOFTWARE\\PassThruSupport.05.00\\V5]\nName=abc\nFunctionLibrary=\"" + lib +
                      "\"\n"
                      "[SOFTWARE\\WOW6432Node\\PassThruSupport.04.04\\V4]\nName=\"Acme  VCI  (32-bit)  (compatible)\"\n"
                      "FunctionLibrary=\"" +
                      lib +
                      "\"\nCAN=1\n"
                      "[SOFTWARE\\PassThruSupport.04.04\\Up]\nName=Abc\nFunctionLibrary=\"" +
                      upper +
                      "\"\nCAN=1\n"
                      "[SOFTWARE\\PassThruSupport.04.04\\Tag]\nName=\"(missing)\"\nFunctionLibrary=\"" +
                      lib +
                      "2\"\nCAN=1\n"
                      "[SOFTWARE\\PassThruSupport.04.04\\Glued]\nName=\"ab(x64)\"\nFunctionLibrary=\"" +
                      lib + "3\"\nCAN=1\n";
    auto list = scan(ini);
    std::vector<std::string> names;
    for (auto& x : list) names.push_back(x.name);
    // The order is by byte value, with capitals before small letters: "Abc" and "Acme VCI" come
    // before "ab", which a case-blind sort would put ahead of them.
    EXPECT_EQ(names, (std::vector<std::string>{"", "Abc", "Acme VCI", "ab"}));
    // The same path under both versions is listed once, from the 04.04 pass.
    auto acme = std::find_if(list.begin(), list.end(), [](auto& x) { return x.name == "Acme VCI"; });
    EXPECT_EQ(acme->api_version, "04.04-probed");
}

// The two adapters share a product name and differ in the serial number, which is empty for the
// second one.
TEST(DeviceList, UsbAdaptersAndFailingInventory) {
    NativeCanDeviceInfo fd{"gs_usb:1d50:606f:0042", "USB CAN", "0042", "gs_usb", true, true, false};
    NativeCanDeviceInfo plain{"gs_usb:1d50:606f:*", "USB CAN", "", "gs_usb", false, false, true};
    auto list = scan("", [&] { return std::vector<NativeCanDeviceInfo>{plain, fd}; });
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "USB CAN");
    // A serial number is appended to the name to tell equal adapters apart; an empty one adds
    // nothing, not even parentheses.
    EXPECT_EQ(list[1].name, "USB CAN (0042)");
    EXPECT_EQ(list[1].dll_path, "gs_usb:1d50:606f:0042");
    EXPECT_EQ(list[1].supported_protocols, (std::vector<std::string>{"CAN", "CAN-FD"}));
    EXPECT_TRUE(list[1].supports_listen_only);
    // The whole text is compared, so a renamed, added or moved key fails here. A missing reason is
    // written as null, not left out.
    EXPECT_EQ(device_json(list[0]).dump(),
              R"({"name":"USB CAN","vendor":"gs_usb","dllPath":"gs_usb:1d50:606f:*","canIso15765":false,)"
              R"("canIso11898":true,"compatible":true,"supportsCan":true,"supportsCanFd":false,)"
              R"("supportsListenOnly":false,"supportsKline":false,"supportsTermination":false,"bitness":64,)"
              R"("available":true,"unavailableReason":null,"apiVersion":"native gs_usb","supportedProtocols":["CAN"],)"
              R"("baudRates":[],"initModes":[]})");

    // The capture has to start before the scan. A failing inventory costs one line on standard
    // error and its own devices; the list is empty here only because the registry text is empty
    // too.
    testing::internal::CaptureStderr();
    auto none = scan("", [] { return std::unexpected(std::string("Access denied (insufficient permissions)")); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Native CAN inventory: Access denied (insufficient permissions)\n");
    EXPECT_TRUE(none.empty());
}

TEST(DeviceList, RealLibrariesOfBothBitnesses) {
    TempDir d;
    std::string ini = "[SOFTWARE\\PassThruSupport.04.04\\Sim64]\nName=Sim64\nFunctionLibrary=\"" +
                      std::string(SIM_PASSTHRU_05) + "\"\nCAN=1\n";
#ifdef SIM_PASSTHRU_04_32
    ini += "[SOFTWARE\\PassThruSupport.04.04\\Sim32]\nName=Sim32\nFunctionLibrary=\"" +
           std::string(SIM_PASSTHRU_04_32) + "\"\nCAN=1\n";
#endif
    FileRegistry reg;
    reg.add_text(ini);
    // Sim64 is registered under 04.04, so the 05.00 expected below shows that the probe's answer
    // wins over the key's version.
    auto list =
        enumerate_j2534_devices(reg, [](const std::string& p) { return p.ends_with("05.so") ? "05.00" : "04.04"; }, {});
    ASSERT_FALSE(list.empty());
    // Sim32 sorts before Sim64, so Sim64 is last whether or not the 32-bit library was built.
    EXPECT_EQ(list.back().name, "Sim64");
    EXPECT_EQ(list.back().bitness, 64);
    EXPECT_EQ(list.back().api_version, "05.00");
#ifdef SIM_PASSTHRU_04_32
    EXPECT_EQ(list.front().bitness, 32);
    EXPECT_EQ(list.front().bridge_bitness, 32);
#endif
}

// The lookup for 32 bits fails first and the check still succeeds, because the 64-bit bridge is
// found afterwards.
TEST(BridgeCheck, EitherBitnessIsEnoughAndBothAreSearched) {
    std::vector<int> asked;
    auto only64 = [&](std::uint8_t b) -> std::expected<std::string, std::string> {
        asked.push_back(b);
        if (b == 64) return std::string("/x/passrelay-64");
        return std::unexpected(std::string("Bridge executable not found: passrelay-32"));
    };
    EXPECT_TRUE(check_bridge_installed(only64));
    EXPECT_EQ(asked, (std::vector<int>{32, 64}));
    // With neither bridge found, the check fails.
    EXPECT_FALSE(check_bridge_installed(
        [](std::uint8_t) -> std::expected<std::string, std::string> { return std::unexpected(std::string("no")); }));
}

}  // namespace
}  // namespace qv::j2534
