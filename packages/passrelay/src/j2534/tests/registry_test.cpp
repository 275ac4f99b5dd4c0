// The file-backed registry, the library image check, the scan, and the
// API-version probe with its cache.
#include "test_util.hpp"

#include <fstream>
#include <fmt/format.h>
#include <thread>

#include "j2534/api_version.hpp"
#include "j2534/registry.hpp"
#include "j2534/registry_scan.hpp"

namespace passrelay::j2534::testing {
namespace {

namespace fs = std::filesystem;

// Builds registry text, minimal PE images and copies of the simulated libraries in temporary
// folders, then checks what the registry scan and the version probe make of them. FileRegistry
// turns text into keys, and scan_j2534_registry walks these, inspects each library file and asks a
// probe about the usable ones under 04.04 keys. The real probe, detect_j2534_api_version, reads
// the file's symbols and stores its answer in a JSON cache below XDG_DATA_HOME. Tests that look
// into the cache point that variable at a temporary folder first, so the user's own cache is
// neither read nor changed.
void write_file(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Replaces every occurrence of each key. The search resumes behind the inserted text, so a value
// that contains its own key cannot loop. Pairs are applied in order, so a later key also matches
// inside values inserted earlier. Keys must not be empty.
std::string subst(std::string text, std::initializer_list<std::pair<std::string, std::string>> vars) {
    for (auto& [k, v] : vars)
        for (auto pos = text.find(k); pos != std::string::npos; pos = text.find(k, pos + v.size()))
            text.replace(pos, k.size(), v);
    return text;
}

// A minimal PE image: "MZ", e_lfanew at 0x3C, "PE\0\0" and the machine.
void write_pe(const fs::path& p, std::uint16_t machine) {
    std::string img(0x48, '\0');
    img[0] = 'M', img[1] = 'Z';
    // e_lfanew is a 4-byte little-endian number. The other three bytes are already zero, so
    // setting the lowest one gives 0x40.
    img[0x3C] = 0x40;
    // The explicit length keeps the two NULs. A plain literal would end after "PE", and the
    // replacement would shorten the image and shift what follows.
    img.replace(0x40, 4, std::string("PE\0\0", 4));
    // The machine is stored low byte first: 0x8664 becomes 64 86.
    img[0x44] = static_cast<char>(machine & 0xFF), img[0x45] = static_cast<char>(machine >> 8);
    write_file(p, img);
}

TEST(LibraryImage, PeAndElfBitness) {
    TempDir d;
    // bits stays empty for a machine the check does not accept: 0x1C4 is a well-formed image but
    // yields no bitness.
    struct Row {
        const char* name;
        std::uint16_t machine;
        std::optional<std::uint8_t> bits;
    } rows[] = {{"x64.dll", 0x8664, 64}, {"arm64.dll", 0xAA64, 64}, {"x86.dll", 0x14C, 32}, {"armnt.dll", 0x1C4, {}}};
    for (auto& r : rows) {
        write_pe(d.path() / r.name, r.machine);
        EXPECT_EQ(library_file_bitness((d.path() / r.name).string()), r.bits) << r.name;
    }
    // Too short to reach e_lfanew at 0x3C, so it must be refused before that offset is read.
    write_file(d.path() / "short.dll", "MZ");
    EXPECT_FALSE(library_file_bitness((d.path() / "short.dll").string()));
    // Here the DOS header and the offset are good, but the bytes at 0x40 are not the PE signature.
    std::string no_pe(0x48, '\0');
    no_pe[0] = 'M', no_pe[1] = 'Z', no_pe[0x3C] = 0x40;
    write_file(d.path() / "nope.dll", no_pe);
    EXPECT_FALSE(library_file_bitness((d.path() / "nope.dll").string()));
    EXPECT_FALSE(library_file_bitness((d.path() / "missing.dll").string()));
    // The simulated library is an ELF file, so the same function has to tell both formats apart by
    // content.
    EXPECT_EQ(library_file_bitness(SIM_SIMPASSTHRU04), 64);
#ifdef SIM_SIMPASSTHRU04_32
    EXPECT_EQ(library_file_bitness(SIM_SIMPASSTHRU04_32), 32);
#endif
}

TEST(FileRegistry, FormatViewsAndMerging) {
    FileRegistry reg;
    // The text mixes the accepted forms: a comment line, a path with and without the
    // HKEY_LOCAL_MACHINE prefix, blanks around the equals sign, quoted and bare texts, a bare
    // number, dword and hex.
    reg.add_text(R"(; comment
[HKEY_LOCAL_MACHINE\SOFTWARE\PassThruSupport.04.04\Acme]
Name = "  Acme  Tool  "
CAN=1
ISO15765=dword:00000000
Serial=hex:01,02
Vendor=Acme Corp

[SOFTWARE\WOW6432Node\PassThruSupport.04.04\Old]
FunctionLibrary=/opt/old/lib.so
)");
    // Same key in other letter case. It must merge into the existing one, which keeps its first
    // spelling "Acme", and only CAN changes.
    reg.add_text("[software\\passthrusupport.04.04\\ACME]\nCAN=0\n");
    auto subs = reg.subkeys("SOFTWARE\\PassThruSupport.04.04", RegistryView::view64);
    ASSERT_TRUE(subs);
    EXPECT_EQ(*subs, std::vector<std::string>{"Acme"});
    // Blanks inside quotes are kept here; tidying a name is left to the scan.
    EXPECT_EQ(reg.value("SOFTWARE\\PassThruSupport.04.04", RegistryView::view64, "Acme", "Name"),
              RegistryValue(std::string("  Acme  Tool  ")));
    EXPECT_EQ(reg.value("SOFTWARE\\PassThruSupport.04.04", RegistryView::view64, "Acme", "CAN"),
              RegistryValue(std::uint32_t{0}))
        << "a later file replaces the value";
    EXPECT_EQ(reg.value("SOFTWARE\\PassThruSupport.04.04", RegistryView::view64, "Acme", "ISO15765"),
              RegistryValue(std::uint32_t{0}));
    EXPECT_TRUE(std::holds_alternative<RegistryBinary>(
        *reg.value("SOFTWARE\\PassThruSupport.04.04", RegistryView::view64, "Acme", "Serial")));
    // WOW6432Node is not part of the looked-up path. It selects the 32-bit view, so "Old" appears
    // there and not among the 64-bit keys above.
    EXPECT_EQ(reg.subkeys("SOFTWARE\\PassThruSupport.04.04", RegistryView::view32),
              std::optional(std::vector<std::string>{"Old"}));
    // An absent key gives no value at all, which differs from a key with an empty list of subkeys.
    EXPECT_FALSE(reg.subkeys("SOFTWARE\\PassThruSupport.05.00", RegistryView::view64));
}

class Scan : public ::testing::Test {
protected:
    TempDir dir;
    // Paths handed to the fake probe, in call order.
    std::vector<std::string> probed;
    // Stands in for the real probe, so that a scan can be tested on images that hold only a
    // header. It answers 04.04 for each path.
    ApiVersionProbe probe = [this](const std::string& p) {
        probed.push_back(p);
        return std::string("04.04");
    };
    // Writes an image that passes the bitness check, 64-bit x86 unless told otherwise, and returns
    // its path.
    std::string lib(const char* name, std::uint16_t machine = 0x8664) {
        auto p = dir.path() / name;
        write_pe(p, machine);
        return p.string();
    }
};

TEST_F(Scan, EdgeCases) {
    std::string a = lib("a.dll"), b = lib("b.dll"), c = lib("c.dll"), peak = lib("peak.dll"),
                arm = lib("arm.dll", 0xAA64), bad = lib("bad.dll", 0x1C4), same04 = lib("same04.dll"),
                same05 = lib("same05.dll");
    std::string missing = (dir.path() / "missing.dll").string();
    FileRegistry reg;
    // Each section is one case. NoName falls back to its key name, Tagged loses its bitness tags
    // and double blanks, and Empty has no library. Dup and Dup5 point at libraries already listed,
    // while Twin5 repeats a name with a different library.
    reg.add_text(subst(R"REG(
[SOFTWARE\PassThruSupport.04.04\NoName]
FunctionLibrary="{a}"
ISO9141=1
[SOFTWARE\PassThruSupport.04.04\Tagged]
Name="Acme  Link (64-bit)  (x64)"
FunctionLibrary="{b}"
[SOFTWARE\PassThruSupport.04.04\Empty]
Name="no library"
[SOFTWARE\PassThruSupport.04.04\Gone]
Name=Gone
FunctionLibrary="{missing}"
[SOFTWARE\PassThruSupport.04.04\Arm]
FunctionLibrary="{arm}"
[SOFTWARE\PassThruSupport.04.04\Bad]
FunctionLibrary="{bad}"
[SOFTWARE\PassThruSupport.04.04\Same]
Name=Twin
FunctionLibrary="{same04}"
[SOFTWARE\WOW6432Node\PassThruSupport.04.04\Dup]
FunctionLibrary="{a}"
[SOFTWARE\PassThruSupport.05.00\Twin5]
Name=Twin
FunctionLibrary="{same05}"
[SOFTWARE\PassThruSupport.05.00\Dup5]
FunctionLibrary="{b}"
[SOFTWARE\PassThruSupport.05.00\Peak]
Name="PEAK-System PCAN"
Vendor="x"
FunctionLibrary="{peak}"
CAN=0
[SOFTWARE\PassThruSupport.05.00\Fd]
Name="FD tool"
FunctionLibrary="{c}"
FD_CAN_PS=1
TP2_0_PS=1
)REG",
                       {{"{a}", a},
                        {"{b}", b},
                        {"{c}", c},
                        {"{missing}", missing},
                        {"{arm}", arm},
                        {"{bad}", bad},
                        {"{same04}", same04},
                        {"{same05}", same05},
                        {"{peak}", peak}}));
    auto list = scan_j2534_registry(reg, probe);
    std::vector<std::string> names;
    for (auto& d : list) names.push_back(d.name);
    // Twelve sections give nine entries: Empty, Dup and Dup5 drop out. Gone and Bad stay in the
    // list although they cannot be used. The second Twin is under 05.00 and gets a suffix to tell
    // it apart.
    EXPECT_EQ(names, (std::vector<std::string>{"NoName", "Acme Link", "Gone", "Arm", "Bad", "Twin", "Twin (v5.0)",
                                               "PEAK-System PCAN", "FD tool"}));
    auto& noname = list[0];
    // Under 04.04 a protocol that is not mentioned counts as unsupported. NoName sets only
    // ISO9141, so both CAN flags are false.
    EXPECT_FALSE(noname.can_iso11898);
    EXPECT_FALSE(noname.can_iso15765);
    EXPECT_TRUE(noname.supports_kline);
    EXPECT_EQ(noname.supported_protocols, std::vector<std::string>{"ISO 9141"});
    EXPECT_EQ(noname.api_version, "04.04");
    EXPECT_TRUE(noname.compatible);
    auto& gone = list[2];
    EXPECT_FALSE(gone.available);
    EXPECT_EQ(gone.unavailable_reason, std::optional<std::string>("DLL not found"));
    // The file cannot be read, so its bitness is unknown and 32 is reported.
    EXPECT_EQ(gone.bitness, 32);
    EXPECT_EQ(list[3].bitness, 64);
    EXPECT_TRUE(list[3].available);
    // The file exists, but its machine 0x1C4 has no accepted bitness, so it is neither available
    // nor probed.
    EXPECT_FALSE(list[4].available);
    auto& twin5 = list[6];
    EXPECT_EQ(twin5.api_version, "05.00");
    // Under 05.00 the rule is reversed: with no protocol values at all, CAN and ISO-TP count as
    // supported. An explicit CAN=0 switches CAN off, as the next entry shows.
    EXPECT_TRUE(twin5.can_iso11898);
    EXPECT_TRUE(twin5.can_iso15765);
    EXPECT_EQ(twin5.supported_protocols, (std::vector<std::string>{"CAN", "ISO-TP"}));
    auto& peak5 = list[7];
    EXPECT_FALSE(peak5.can_iso11898);
    // The flag comes from the name match and not from a registry value, and supported_protocols
    // does not list CAN-FD for it.
    EXPECT_TRUE(peak5.supports_can_fd) << "PEAK on 05.00";
    EXPECT_EQ(peak5.supported_protocols, std::vector<std::string>{"ISO-TP"});
    auto& fd = list[8];
    EXPECT_TRUE(fd.supports_can_fd);
    EXPECT_EQ(fd.supported_protocols, (std::vector<std::string>{"CAN", "ISO-TP", "CAN-FD", "TP 2.0"}));
    // Only usable libraries under 04.04 keys are probed; 05.00 ones never.
    EXPECT_EQ(probed, (std::vector<std::string>{a, b, arm, same04}));
}

TEST_F(Scan, NoKeysAndSameNameUnderOneKey) {
    FileRegistry empty;
    EXPECT_TRUE(scan_j2534_registry(empty, probe).empty());
    FileRegistry reg;
    std::string a = lib("a.dll"), b = lib("b.dll");
    reg.add_text(
        fmt::format("[SOFTWARE\\PassThruSupport.04.04\\A]\nName=Twin\nFunctionLibrary={}\n"
                    "[SOFTWARE\\PassThruSupport.04.04\\B]\nName=Twin\nFunctionLibrary={}\n",
                    a, b));
    auto list = scan_j2534_registry(reg, [](const std::string&) { return std::string("05.00"); });
    ASSERT_EQ(list.size(), 2u);
    // Both entries are under the 04.04 key, so the repeated name gets no suffix, even though the
    // probe calls them 05.00. The suffix follows the key, not the probed version.
    EXPECT_EQ(list[1].name, "Twin");
    EXPECT_EQ(list[1].api_version, "05.00") << "the probe's answer is used unchanged";
}

TEST_F(Scan, PeakOn0404NeedsProbeOrGmwLabel) {
    std::string a = lib("a.dll"), b = lib("b.dll");
    FileRegistry reg;
    reg.add_text(
        fmt::format("[SOFTWARE\\PassThruSupport.04.04\\A]\nName=Speaker\nFunctionLibrary={}\n"
                    "[SOFTWARE\\PassThruSupport.04.04\\B]\nName=peak\nFunctionLibrary={}\nCAN_FD_PS=1\n",
                    a, b));
    auto list = scan_j2534_registry(reg, probe);
    ASSERT_EQ(list.size(), 2u);
    // "Speaker" contains the letters "peak", but a match inside a longer word must not count.
    EXPECT_FALSE(list[0].supports_can_fd);
    EXPECT_TRUE(list[1].supports_can_fd);
}

TEST(ApiVersionCache, ProbeCachesAndNoticesChanges) {
    TempDir d;
    ScopedEnv data_home("XDG_DATA_HOME", d.path().string());
    SimAdapter sim;
    // Copies, so that touching them changes only their own key.
    fs::copy_file(SIM_SIMPASSTHRU04, d.path() / "sim04.so");
    fs::copy_file(SIM_SIMPASSTHRU05, d.path() / "sim05.so");
    std::string s04 = (d.path() / "sim04.so").string(), s05 = (d.path() / "sim05.so").string();
    auto cache = api_version_cache_path();
    ASSERT_TRUE(cache);
    EXPECT_EQ(*cache, d.path() / "passrelay" / "api_version_cache.json");

    EXPECT_EQ(detect_j2534_api_version(s04), "04.04");
    EXPECT_EQ(detect_j2534_api_version(s05), "05.00");
    // Asking again for unchanged files must give the same answers and add nothing: the cache still
    // has two members below.
    EXPECT_EQ(detect_j2534_api_version(s04), "04.04");
    EXPECT_EQ(detect_j2534_api_version(s05), "05.00");
    EXPECT_EQ(sim.calls("load").size(), 0u) << "the probe reads the file; no library code runs";
    auto j = nlohmann::json::parse(std::ifstream(*cache));
    EXPECT_EQ(j.size(), 2u);
    EXPECT_EQ(j[api_version_cache_key(s05)], "05.00");
    EXPECT_NE(api_version_cache_key(s05).find('|'), std::string::npos);

    // Taken before the time is moved, because the key is computed from the file's current state
    // and could not be rebuilt afterwards.
    auto old_key = api_version_cache_key(s04);
    auto t = fs::last_write_time(s04);
    fs::last_write_time(s04, t + std::chrono::hours(1));
    EXPECT_EQ(detect_j2534_api_version(s04), "04.04");
    j = nlohmann::json::parse(std::ifstream(*cache));
    EXPECT_EQ(j.size(), 3u) << "a new modification time is a new member";
    EXPECT_TRUE(j.contains(old_key)) << "the old member stays";

    // A cached text is returned unchanged, even one the probe would not give.
    j[api_version_cache_key(s04)] = "05.00";
    // The temporary stream closes at the end of the statement, so the whole text is on disk before
    // the next call reads it.
    std::ofstream(*cache) << j.dump(2);
    EXPECT_EQ(detect_j2534_api_version(s04), "05.00");

    // A corrupt file, a list, or a member that is not a text: no cache, and the
    // file is rewritten with only the new member.
    const std::string s05_key = api_version_cache_key(s05);
    for (const std::string& broken :
         {std::string("{not json"), std::string("[\"05.00\"]"), R"({")" + s05_key + R"(":"04.04","other":1})",
          R"({")" + s05_key + R"(":"04.04","other":null})"}) {
        SCOPED_TRACE(broken);
        std::ofstream(*cache) << broken;
        // Two of the broken texts hold a well-formed but wrong 04.04 for this very key. Getting
        // 05.00 shows that one bad member discards the whole file, not just that member.
        EXPECT_EQ(detect_j2534_api_version(s05), "05.00");
        auto fixed = nlohmann::json::parse(std::ifstream(*cache));
        EXPECT_EQ(fixed, nlohmann::json({{s05_key, "05.00"}}));
    }

    EXPECT_EQ(detect_j2534_api_version((d.path() / "none.so").string()), "04.04");
    EXPECT_FALSE(nlohmann::json::parse(std::ifstream(*cache)).contains((d.path() / "none.so").string()))
        << "a file that cannot be read now is not remembered as 04.04";
}

// The probe reads the dynamic symbol table of either ELF class; anything it
// cannot read answers 04.04 and leaves no member behind.
TEST(ApiVersionCache, ProbeReadsTheFileOfEitherBitness) {
    TempDir d;
    ScopedEnv data_home("XDG_DATA_HOME", d.path().string());
    std::ofstream(d.path() / "text.so") << "not a library\n";
    std::string stripped = (d.path() / "noheaders.so").string();
    fs::copy_file(SIM_SIMPASSTHRU05, stripped);
    {
        // Section header offset 0: nothing to read the symbols from.
        std::fstream f(stripped, std::ios::in | std::ios::out | std::ios::binary);
        // In a 64-bit ELF header the section header offset is the 8-byte field at 0x28. Opening
        // for both reading and writing keeps the rest of the library intact.
        f.seekp(0x28);
        const char zero[8] = {};
        f.write(zero, 8);
    }
    struct Case {
        std::string path;
        const char* version;
        // Whether a member for this file must exist after the call. A 04.04 that is only the
        // fallback for an unreadable file must not be stored.
        bool cached;
    };
    // The library without PassThruQueueMsgs still counts as 05.00, so the probe cannot depend on
    // that one export.
    std::vector<Case> cases = {
        {SIM_SIMPASSTHRU04, "04.04", true},
        {SIM_SIMPASSTHRU05, "05.00", true},
        {SIM_SIMPASSTHRU05_NOQUEUE, "05.00", true},
        {(d.path() / "text.so").string(), "04.04", false},
        {stripped, "04.04", false},
#ifdef SIM_SIMPASSTHRU04_32
        {SIM_SIMPASSTHRU04_32, "04.04", true},
        {SIM_SIMPASSTHRU05_32, "05.00", true},
#endif
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detect_j2534_api_version(c.path), c.version) << c.path;
        std::ifstream in(*api_version_cache_path());
        // Parsing an unopened stream would throw, so a cache file that does not exist yet is
        // treated as an empty object.
        auto j = in ? nlohmann::json::parse(in) : nlohmann::json::object();
        EXPECT_EQ(j.contains(api_version_cache_key(c.path)), c.cached) << c.path;
    }
}

// Eight threads each add their own member to the same JSON file. Without coordination, two could
// read the same state and the later write would erase the other's member, leaving fewer than
// eight.
TEST(ApiVersionCache, ConcurrentWritersLoseNothing) {
    TempDir d;
    ScopedEnv data_home("XDG_DATA_HOME", d.path().string());
    ScopedEnv no_trace("SIM_PASSTHRU_TRACE", std::nullopt);
    std::vector<std::string> libs;
    for (int i = 0; i < 8; ++i) {
        auto p = d.path() / ("lib" + std::to_string(i) + ".so");
        fs::copy_file(i % 2 ? SIM_SIMPASSTHRU05 : SIM_SIMPASSTHRU04, p);
        libs.push_back(p.string());
    }
    std::vector<std::thread> threads;
    // Each thread keeps a reference to its element of libs, so the vector must not change until
    // all threads are joined.
    for (auto& l : libs) threads.emplace_back([&l] { (void)detect_j2534_api_version(l); });
    for (auto& t : threads) t.join();
    auto j = nlohmann::json::parse(std::ifstream(*api_version_cache_path()));
    EXPECT_EQ(j.size(), libs.size());
}

// With neither variable set there is no place for a cache. Detection must still read the file and
// answer.
TEST(ApiVersionCache, NoDataFolderMeansNoCache) {
    ScopedEnv a("XDG_DATA_HOME", std::nullopt);
    ScopedEnv b("HOME", std::nullopt);
    EXPECT_FALSE(api_version_cache_path());
    EXPECT_EQ(detect_j2534_api_version(SIM_SIMPASSTHRU05), "05.00");
}

TEST(ScanEndToEnd, ReadsFoldersAndProbesThroughTheCache) {
    TempDir d;
    ScopedEnv data_home("XDG_DATA_HOME", (d.path() / "data").string());
    ScopedEnv sys("QUORVANE_PASSTHRU_SYSTEM_DIR", (d.path() / "system").string());
    ScopedEnv user("QUORVANE_PASSTHRU_USER_DIR", (d.path() / "user").string());
    SimAdapter sim;
    // The registrations are crossed on purpose: the 04.04 key names the 05.00 library and the
    // 05.00 key below names the 04.04 one, which shows where each version comes from.
    write_file(d.path() / "system" / "sim04.ini",
               fmt::format("[SOFTWARE\\PassThruSupport.04.04\\Sim]\nName=\"Sim 04\"\nVendor=Quorvane Test\n"
                           "FunctionLibrary={}\nCAN=1\nISO15765=1\nISO14230=1\n",
                           SIM_SIMPASSTHRU05));
    write_file(d.path() / "user" / "sim05.ini",
               fmt::format("[SOFTWARE\\PassThruSupport.05.00\\Sim5]\nName=\"Sim 04\"\nFunctionLibrary={}\n",
                           SIM_SIMPASSTHRU04));
    auto list = scan_j2534_registry();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].api_version, "05.00") << "a 04.04 registration of a 05.00 library is probed";
    EXPECT_EQ(list[0].vendor, "Quorvane Test");
    // This entry keeps 05.00 from its key although its library is a 04.04 one, and the name it
    // shares with the first entry earns it the suffix.
    EXPECT_EQ(list[1].name, "Sim 04 (v5.0)");
    EXPECT_EQ(sim.calls("load").size(), 0u) << "the probe reads the file; no library code runs";
    auto cached = nlohmann::json::parse(std::ifstream(*api_version_cache_path()));
    EXPECT_EQ(cached[api_version_cache_key(SIM_SIMPASSTHRU05)], "05.00") << "the answer is cached";
}

}  // namespace
}  // namespace passrelay::j2534::testing
