// The whole install against the loopback server: download, digest and
// signature, unpack, the sh script run for real against a dummy install
// folder, and every refusal.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>
#include <thread>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/test_dispatch.hpp"
#include "peer.hpp"
#include "platform/test_env.hpp"
#include "updater/apply.hpp"
#include "updater/commands.hpp"
#include "updater/verify.hpp"
#include "zip_writer.hpp"

using namespace qv::updater;
using namespace qv::updater::testing;
using qv::core::testing::call_command;
namespace fs = std::filesystem;
using qv::platform::testing::read_text;
using qv::platform::testing::ScratchDir;
using qv::platform::testing::write_text;

// Handed to posix_spawnp so that the child gets this process's environment, PATH included.
extern char** environ;

namespace {

// A process the install script waits for; ended (and reaped) by the test.
class DummyProcess {
public:
    // The child leads a process group of its own, so a signal sent to the test's group, such as an
    // interrupt from the terminal, does not end it early.
    DummyProcess() {
        // Ten minutes outlast the 120-second deadlines used here, so the process ends when a test
        // says so and not by itself.
        char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("600"), nullptr};
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnp(&pid_, "sleep", nullptr, &attr, argv, environ);
        posix_spawnattr_destroy(&attr);
    }
    ~DummyProcess() { end(); }
    unsigned long pid() const { return static_cast<unsigned long>(pid_); }
    // Killing is not enough: an unreaped child stays as a zombie, for which the script's kill -0
    // still succeeds, and the script would wait on. After waitpid the number may be reused, so
    // pid_ goes to -1 and a second call, such as the destructor's, does nothing.
    void end() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// Waits for a file the detached script or the restarted program writes.
bool wait_for_file(const fs::path& p) {
    // The script looks for the process once a second, so the file can come a second or more after
    // end(). The check after the loop still accepts a file that appears right at the deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!fs::exists(p) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return fs::exists(p);
}

// Finds the folders by the prefix apply_update gives them, so a test can tell none, one and a
// leftover apart.
std::vector<fs::path> staging_folders(const fs::path& temp) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(temp))
        if (e.path().filename().string().starts_with("quorvane_update_")) out.push_back(e.path());
    return out;
}

// Started from the install folder, this writes a file beside itself. The old program writes old
// into the same file, so its content tells which of the two was started.
const std::string kNewExe = "#!/bin/sh\necho restarted > \"$(dirname \"$0\")/restarted\"\n";

// A package holding a new build of the program in a subfolder.
std::string package_bytes(const fs::path& dir, const std::string& exe_name = "quorvane") {
    // One package covers several cases: different compression methods, an executable stored
    // without execute bits (0100644), a file beside the build's folder and a name that climbs out
    // of the folder it is unpacked into.
    write_zip(dir / "pkg.zip", {
                                   {"Quorvane-2/", ""},
                                   {"Quorvane-2/" + exe_name, kNewExe, ZipMethod::deflate, 0100644},
                                   {"Quorvane-2/data.txt", "new data", ZipMethod::zstd},
                                   {"Quorvane-2/lib/new.txt", "new file", ZipMethod::bzip2},
                                   {"README.txt", "beside the build, not copied"},
                                   {"../outside.txt", "never"},
                               });
    // The bytes are returned because the next call with the same folder writes over pkg.zip.
    return read_text(dir / "pkg.zip");
}

// An install to be updated: program folder, temporary folder and marker under one scratch folder,
// with hooks that point there instead of at the test program. The pid is the process the script
// will wait for; the folder name can be chosen to try out quoting.
struct Install {
    ScratchDir dir;
    fs::path app, temp, marker;
    InstallHooks hooks;
    explicit Install(unsigned long pid, const std::string& app_folder = "app") {
        app = dir.path() / app_folder;
        temp = dir.path() / "tmp";
        marker = dir.path() / "state" / "update-failed.txt";
        fs::create_directories(app);
        fs::create_directories(temp);
        write_text(app / "quorvane", "#!/bin/sh\necho old > \"$(dirname \"$0\")/restarted\"\n");
        ::chmod((app / "quorvane").c_str(), 0755);
        write_text(app / "data.txt", "old data");
        // The path is captured by value, so the hook stays valid when hooks is copied or outlives
        // this object.
        hooks.executable = [exe = app / "quorvane"]() -> std::expected<fs::path, std::string> { return exe; };
        hooks.packaged = [](const fs::path&) { return true; };
        hooks.process_id = [pid] { return pid; };
        hooks.temp_dir = temp;
        hooks.failed_marker = marker;
    }
};

}  // namespace

// Follows one install from end to end. The state is checked twice: while the program runs, when
// the package must be staged and the install folder untouched, and after it ends, when the new
// files must be in place and the new program started.
TEST(ApplyUpdate, InstallsAfterTheProgramEndsAndStartsItAgain) {
    Peer& peer = Peer::get();
    ScratchDir work;
    const std::string bytes = package_bytes(work.path());
    peer.publish("good/Quorvane-2.zip", bytes);
    DummyProcess running;
    // Values with quotes, blanks and substitutions reach the script as text.
    Install inst(running.pid(), "inst it's $(touch pwned) `x` \"y\"");

    // The digest is passed with a blank before it and a line break after it, and must be accepted
    // all the same.
    auto r = apply_update(peer.settings(), inst.hooks,
                          {peer.url("/files/good/Quorvane-2.zip"), " " + sha256_hex(bytes) + "\n"});
    ASSERT_TRUE(r) << r.error();

    // The script is still waiting for the running process, so the staging folder can be examined
    // before it is used.
    auto staged = staging_folders(inst.temp);
    ASSERT_EQ(staged.size(), 1u);
    struct stat st {};
    ASSERT_EQ(::lstat(staged[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(read_text(staged[0] / "update.zip"), bytes);
    EXPECT_TRUE(fs::exists(staged[0] / "apply_update.sh"));
    // The package is unpacked into extract, so the entry ../outside.txt would land here, one level
    // up, if its name were followed.
    EXPECT_FALSE(fs::exists(staged[0] / "outside.txt"));
    // The script waits while the program runs.
    EXPECT_EQ(read_text(inst.app / "data.txt"), "old data");

    // Lets the script go on. It starts the program only after the copy, so once the restarted file
    // exists the files below are final.
    running.end();
    ASSERT_TRUE(wait_for_file(inst.app / "restarted"));
    // The word shows that the new program ran, although the package stores it without execute
    // bits.
    EXPECT_EQ(read_text(inst.app / "restarted"), "restarted\n");
    EXPECT_EQ(read_text(inst.app / "data.txt"), "new data");
    EXPECT_EQ(read_text(inst.app / "lib/new.txt"), "new file");
    EXPECT_EQ(read_text(inst.app / "quorvane"), kNewExe);
    EXPECT_FALSE(fs::exists(inst.app / "README.txt"));
    EXPECT_FALSE(fs::exists(inst.marker));
    // The install folder's name contains $(touch pwned). A file of that name would mean a shell
    // had run the text instead of keeping it as a path.
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
    EXPECT_FALSE(fs::exists(inst.dir.path() / "pwned"));
}

// Runs a table of packages and settings that must each be refused with an exact text. Every case
// gets its own process and install folder, so what one case leaves cannot hide or cause a failure
// in another.
TEST(ApplyUpdate, RefusesEveryUnsafeOrBrokenPackage) {
    Peer& peer = Peer::get();
    ScratchDir work;
    const std::string bytes = package_bytes(work.path());
    const std::string digest = sha256_hex(bytes);
    peer.publish("r/pkg.zip", bytes);
    peer.publish("r/unsigned.zip", bytes, false);
    peer.publish("r/forged.zip", bytes, false);
    peer.publish("r/other.zip", bytes + "tampered");
    // Puts the signature made for other bytes beside this package: a well-formed signature over
    // the wrong content, unlike unsigned.zip, which has none to fetch.
    fs::copy_file(peer.root() / "r/other.zip.sig", peer.root() / "r/forged.zip.sig");
    peer.publish("r/noexe.zip", package_bytes(work.path(), "something-else"));
    // Two bytes are enough, since the kind is judged by the name in the URL and refused before any
    // download.
    peer.publish("r/Setup.exe", "MZ");
    // The redirect case leads to localhost on the same port. Scheme and port agree there, so the
    // host alone makes it another origin. Searching from the end finds the port's colon and not
    // the one after the scheme.
    const std::string port = peer.origin().substr(peer.origin().rfind(':') + 1);
    UpdateSettings keyless = peer.settings();
    keyless.public_key.reset();

    // The digest prefix case gives the first 40 of 64 digits, which a comparison over the shorter
    // length would let through. The last field stands in for the hook's answer and is false in
    // just one case.
    struct Case {
        std::string name;
        std::string path;
        std::optional<std::string> sha;
        std::string error;
        UpdateSettings settings;
        bool packaged = true;
    } cases[] = {
        {"bad digest", "/files/r/pkg.zip", std::string(64, '0'), "Downloaded update failed SHA256 verification.",
         peer.settings()},
        {"digest prefix", "/files/r/pkg.zip", digest.substr(0, 40), "Downloaded update failed SHA256 verification.",
         peer.settings()},
        {"bad signature", "/files/r/forged.zip", digest, "Downloaded update failed signature verification.",
         peer.settings()},
        {"no signature", "/files/r/unsigned.zip", digest,
         "Update signature could not be fetched: HTTP status client error (404 Not Found) for url (" +
             peer.url("/files/r/unsigned.zip.sig") + ")",
         peer.settings()},
        {"no digest", "/files/r/pkg.zip", std::nullopt, "Update refused: the package has no SHA-256 digest.",
         peer.settings()},
        {"blank digest", "/files/r/pkg.zip", std::string(" "), "Update refused: the package has no SHA-256 digest.",
         peer.settings()},
        {"no key", "/files/r/pkg.zip", digest, "Update refused: this build carries no update signing key.", keyless},
        {"installer kind", "/files/r/Setup.exe", sha256_hex("MZ"),
         "Update refused: only ZIP packages are installed on this system (Setup.exe).", peer.settings()},
        {"other origin", "/elsewhere/r/pkg.zip", digest,
         "error following redirect for url (https://localhost:" + port +
             "/files/r/pkg.zip): the redirect leaves the update origin",
         peer.settings()},
        {"no executable", "/files/r/noexe.zip", sha256_hex(read_text(peer.root() / "r/noexe.zip")),
         "No updated executable found in update.", peer.settings()},
        {"not packaged", "/files/r/pkg.zip", digest, "Auto-update is only supported for packaged .exe installs.",
         peer.settings(), false},
        {"missing package", "/files/r/gone.zip", digest,
         "HTTP status client error (404 Not Found) for url (" + peer.url("/files/r/gone.zip") + ")", peer.settings()},
    };
    for (auto& c : cases) {
        DummyProcess running;
        Install inst(running.pid());
        inst.hooks.packaged = [p = c.packaged](const fs::path&) { return p; };
        auto r = apply_update(c.settings, inst.hooks, {peer.url(c.path), c.sha});
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
        // A failed attempt leaves nothing in the temporary folder.
        EXPECT_TRUE(staging_folders(inst.temp).empty()) << c.name;
        EXPECT_EQ(read_text(inst.app / "data.txt"), "old data") << c.name;
    }
}

// Makes three attempts in one process: an install, a second one that must replace the first one's
// folder, and a failing one that must leave none. The dummy process lives throughout, so no script
// begins its copy while the folders are counted.
TEST(ApplyUpdate, ReplacesTheEarlierStagingFolderOfThisProcess) {
    Peer& peer = Peer::get();
    ScratchDir work;
    const std::string bytes = package_bytes(work.path());
    peer.publish("r2/pkg.zip", bytes);
    DummyProcess running;
    Install inst(running.pid());
    ASSERT_TRUE(apply_update(peer.settings(), inst.hooks, {peer.url("/files/r2/pkg.zip"), sha256_hex(bytes)}));
    auto first = staging_folders(inst.temp);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_TRUE(apply_update(peer.settings(), inst.hooks, {peer.url("/files/r2/pkg.zip"), sha256_hex(bytes)}));
    auto second = staging_folders(inst.temp);
    ASSERT_EQ(second.size(), 1u);
    // The random end of the name differs, which shows a newly made folder and not the old one used
    // again.
    EXPECT_NE(second[0], first[0]);
    // This package was not published, so the download fails. By then the folder of the second
    // install is already removed, and the new one goes with the failure, which brings the count to
    // zero.
    EXPECT_FALSE(apply_update(peer.settings(), inst.hooks, {peer.url("/files/r2/gone.zip"), std::string(64, 'a')}));
    EXPECT_TRUE(staging_folders(inst.temp).empty());
}

// A package larger than the manifest says, or than an update may be when it
// says nothing, stops its download; one that unpacks to more than an update
// may hold, or holds too many entries, stops its unpack. Nothing is left.
TEST(ApplyUpdate, PackagesAreBoundInSizeAndEntries) {
    Peer& peer = Peer::get();
    ScratchDir work;
    const std::string bytes = package_bytes(work.path());
    peer.publish("b/pkg.zip", bytes);
    // 4 MiB of zeros deflate to a few kilobytes.
    write_zip(work.path() / "bomb.zip", {{"Quorvane-2/quorvane", kNewExe},
                                         {"Quorvane-2/zeros.bin", std::string(4u << 20, '\0'), ZipMethod::deflate}});
    const std::string bomb = read_text(work.path() / "bomb.zip");
    peer.publish("b/bomb.zip", bomb);
    // 50 entries of one byte each stay far below the bound on unpacked bytes, so only the bound of
    // 40 entries can stop this package.
    std::vector<ZipEntry> many;
    for (int i = 0; i < 50; ++i) many.push_back({"Quorvane-2/f" + std::to_string(i), "x"});
    write_zip(work.path() / "many.zip", many);
    const std::string crowd = read_text(work.path() / "many.zip");
    peer.publish("b/many.zip", crowd);

    UpdateSettings bounded = peer.settings();
    // Applies only where no size is declared. The last two cases use the same settings with
    // packages that declare their size, so they get past the download and reach the unpack bounds.
    bounded.max_package_bytes = 100;
    // 1048576 bytes, the number in the expected text; the 4 MiB of zeros in bomb.zip are four
    // times that.
    bounded.max_unpacked_bytes = 1u << 20;
    bounded.max_entries = 40;
    // The first case declares one byte less than the package has, the smallest excess there can
    // be. With the accepted install at the end, which declares the exact size, it fixes the bound
    // to the byte.
    struct Case {
        const char* name;
        std::string path;
        std::string sha;
        std::optional<std::uint64_t> size;
        UpdateSettings settings;
        std::string error;
    } cases[] = {
        {"larger than declared", "/files/b/pkg.zip", sha256_hex(bytes), bytes.size() - 1, peer.settings(),
         "Update refused: the package is larger than its declared size of " + std::to_string(bytes.size() - 1) +
             " bytes."},
        {"no size declared, larger than the bound", "/files/b/pkg.zip", sha256_hex(bytes), std::nullopt, bounded,
         "Update refused: the package is larger than 100 bytes."},
        {"unpacks to too much", "/files/b/bomb.zip", sha256_hex(bomb), bomb.size(), bounded,
         "Update refused: the package unpacks to more than 1048576 bytes."},
        {"too many entries", "/files/b/many.zip", sha256_hex(crowd), crowd.size(), bounded,
         "Update refused: the package holds more than 40 entries."},
    };
    for (auto& c : cases) {
        DummyProcess running;
        Install inst(running.pid());
        auto r = apply_update(c.settings, inst.hooks, {peer.url(c.path), c.sha, c.size});
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
        EXPECT_TRUE(staging_folders(inst.temp).empty()) << c.name;
    }
    // The declared size itself is allowed.
    DummyProcess running;
    Install inst(running.pid());
    auto r = apply_update(peer.settings(), inst.hooks, {peer.url("/files/b/pkg.zip"), sha256_hex(bytes), bytes.size()});
    EXPECT_TRUE(r) << r.error();
}

// Holds one install in its download and makes a second call meanwhile. The second must be turned
// away at once, and the first must still end with its own error.
TEST(ApplyUpdate, RefusesASecondUpdateWhileOneRuns) {
    Peer& peer = Peer::get();
    DummyProcess running;
    Install inst(running.pid());
    // Room enough for the second call to come while the first one waits.
    UpdateSettings patient = peer.settings();
    // The first call holds the install for as long as its download is stalled, so this is also the
    // time left for the second call to arrive.
    patient.idle_timeout_s = 20;
    // The launch policy forces a thread; a deferred call would not start before get(). The
    // captured references stay valid even if an assertion leaves the test early, because the
    // future's destructor waits for the call and runs before those of patient and inst.
    auto first = std::async(std::launch::async, [&] {
        return apply_update(patient, inst.hooks, {peer.url("/stall-body/pkg.zip"), std::string(64, 'a')});
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Once the peer has seen the request, the first call is past the one-at-a-time check, so the
    // second cannot get in ahead of it.
    while (!peer.saw("/stall-body/pkg.zip") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(peer.saw("/stall-body/pkg.zip"));
    // Neither this package nor its digest has to be real, since the busy check comes before the
    // URL is looked at.
    auto second = apply_update(peer.settings(), inst.hooks, {peer.url("/files/r/pkg.zip"), std::string(64, 'a')});
    EXPECT_EQ(second.error(), "An update is already being installed.");
    // The stalled download ends at the idle time-out.
    EXPECT_EQ(first.get().error(), "error decoding response body for url (" + peer.url("/stall-body/pkg.zip") + ")");
}

// Runs the script without a download, then registers the commands as a new start of the program
// would. This joins the two halves of the report: the note written by sh and the command that
// returns it.
TEST(InstallScript, AFailedCopyIsReportedAtTheNextStart) {
    ScratchDir dir;
    DummyProcess running;
    // A plain file where the target's parent folder should be makes cp fail for any user; missing
    // write permission would not stop root.
    write_text(dir.path() / "not-a-folder", "x");
    fs::create_directories(dir.path() / "new");
    write_text(dir.path() / "new/quorvane", "new");
    fs::create_directories(dir.path() / "old");
    write_text(dir.path() / "old/quorvane", "#!/bin/sh\necho old > \"$(dirname \"$0\")/restarted\"\n");
    ::chmod((dir.path() / "old/quorvane").c_str(), 0755);
    const fs::path marker = dir.path() / "update-failed.txt";
    // Only the target folder is unusable. The program to restart lies in a folder of its own, so
    // the copy fails while the restart still works.
    CopyScript vars{running.pid(), (dir.path() / "new").string(), (dir.path() / "not-a-folder/app").string(),
                    (dir.path() / "old/quorvane").string(), marker.string()};
    write_text(dir.path() / "apply_update.sh", sh_copy_script(vars));
    ASSERT_TRUE(start_detached_script(dir.path() / "apply_update.sh"));
    running.end();
    // The old program is started again after the note is written.
    ASSERT_TRUE(wait_for_file(dir.path() / "old/restarted"));
    ASSERT_TRUE(fs::exists(marker));

    // The next start reads the note once.
    qv::core::CommandTable table;
    InstallHooks hooks = default_hooks();
    hooks.failed_marker = marker;
    // Registering alone must read and remove the note. Empty settings will do, because the test
    // sends no request.
    add_commands(table, UpdateSettings{}, hooks);
    EXPECT_FALSE(fs::exists(marker));
    auto first = call_command(table, "last_update_failure", nlohmann::json::object());
    ASSERT_TRUE(first) << first.error();
    // The command answers in JSON, so the note is parsed out of its quotes before it is compared.
    // Both paths must appear as they were given to the script.
    EXPECT_EQ(
        nlohmann::json::parse(*first).get<std::string>(),
        "copy from " + (dir.path() / "new").string() + " to " + (dir.path() / "not-a-folder/app").string() + " failed");
    // With the marker gone a further start has nothing to report, so one failed copy is not
    // announced twice.
    EXPECT_EQ(take_failed_update_note(marker), std::nullopt);
}
