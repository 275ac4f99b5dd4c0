// Showing a file through a real session bus (the test runs under
// dbus-run-session) with a stand-in file manager service, and the fall-back
// to the default folder handler when no service answers.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/test_dispatch.hpp"
#include "platform/test_env.hpp"
#include "shell/commands.hpp"
#include "shell/reveal.hpp"

extern char** environ;

namespace fs = std::filesystem;
using qv::platform::testing::read_text;
using qv::platform::testing::write_text;

namespace {

bool wait_for_file(const fs::path& p) {
    // The handler is started as a separate process, so its file appears at some later moment; the
    // limit only ends a run in which it never does.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!fs::exists(p) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return fs::exists(p);
}

// A scratch folder that is also the user's data and configuration home, set
// before anything reads them: it holds the default handler for folders.
struct Home {
    fs::path dir;
    Home() {
        // mkdtemp writes the final name over the X characters, so it needs a writable string.
        std::string tmpl = (fs::temp_directory_path() / "qv-reveal-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        // The handler appends its first argument as a line to opened.log, which lets a test see
        // what was opened.
        write_text(dir / "record", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (dir / "opened.log").string() + "'\n");
        ::chmod((dir / "record").c_str(), 0755);
        write_text(dir / "data/applications/qv-test-folders.desktop",
                   "[Desktop Entry]\nType=Application\nName=Test folders\nExec=" + (dir / "record").string() +
                       " %u\nMimeType=inode/directory;\nNoDisplay=true\n");
        // Makes the entry above the default for folders, so the fall-back starts the recording
        // script and no real file manager.
        write_text(dir / "config/mimeapps.list", "[Default Applications]\ninode/directory=qv-test-folders.desktop\n");
    }
    ~Home() {
        // With an error code the removal reports a file system failure without throwing, which a
        // destructor must not do.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};
// Constructed before main runs the tests, so the variables are in place before GIO first looks
// them up.
Home home;

// The stand-in FileManager1 service, in its own process group.
class FakeFileManager {
public:
    // Returns once the service has printed its first line or its output has ended. Only the line
    // `ready` counts as a start, so a test must check ready() before it sends a request.
    explicit FakeFileManager(const fs::path& log) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        std::string script = QV_FAKE_FILE_MANAGER, log_arg = log.string();
        char* argv[] = {const_cast<char*>("/usr/bin/python3"), script.data(), log_arg.data(), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        if (posix_spawn(&pid_, argv[0], &fa, &attr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        ::close(fds[1]);
        std::string line;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(fds[0]);
        ready_ = line == "ready";
    }
    ~FakeFileManager() {
        // A failed start leaves -1 here, and kill with -1 or 0 would signal many processes instead
        // of one.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        // Waiting for the end makes sure the service is gone before the next test, which needs a
        // bus where nobody answers.
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    bool ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

// Goes through the command table, so decoding the arguments and encoding the result are tested
// too.
qv::core::CommandResult call_reveal(nlohmann::json args) {
    qv::core::CommandTable table;
    qv::shell::add_commands(table);
    return qv::core::testing::call_command(table, "reveal_in_file_manager", std::move(args));
}

bool have_session_bus() { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

}  // namespace

TEST(RevealInFileManager, AsksTheFileManagerServiceToShowTheItem) {
    if (!have_session_bus()) GTEST_SKIP() << "needs a session bus (run under dbus-run-session)";
    const fs::path log = home.dir / "show-items.log";
    FakeFileManager service(log);
    ASSERT_TRUE(service.ready());
    // The space and the letter ä must be escaped in the URI: %20 for the space and %C3%A4 for the
    // two UTF-8 bytes of ä.
    const fs::path item = home.dir / "logs" / "drive ä 1.log";
    write_text(item, "x");

    auto r = call_reveal({{"path", item.string()}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "null");
    EXPECT_EQ(read_text(log),
              "ShowItems file://" + (home.dir / "logs").string() + "/drive%20%C3%A4%201.log startup=\n");

    struct Case {
        std::string path;
        std::string error;
    } refused[] = {
        {"drive.log", "cannot reveal drive.log: not an absolute path"},
        {"", "cannot reveal : not an absolute path"},
        {(home.dir / "missing.log").string(),
         "cannot reveal " + (home.dir / "missing.log").string() + ": No such file or directory"},
    };
    // These are turned down before the bus is used, so the log must still hold the single line
    // from above.
    for (const auto& c : refused) EXPECT_EQ(qv::shell::reveal_in_file_manager(c.path).error(), c.error) << c.path;
    EXPECT_EQ(call_reveal({{"path", 3}}).error(),
              "invalid args `path` for command `reveal_in_file_manager`: invalid type: integer `3`, expected a string");
    // Nothing further reached the service.
    EXPECT_EQ(read_text(log),
              "ShowItems file://" + (home.dir / "logs").string() + "/drive%20%C3%A4%201.log startup=\n");
}

TEST(RevealInFileManager, OpensTheFolderWhenNoServiceAnswers) {
    if (!have_session_bus()) GTEST_SKIP() << "needs a session bus (run under dbus-run-session)";
    // The item's own name must not appear in the log: the fall-back opens the folder `plain`, not
    // the file.
    const fs::path item = home.dir / "plain" / "trace.log";
    write_text(item, "x");
    ASSERT_TRUE(qv::shell::reveal_in_file_manager(item));
    ASSERT_TRUE(wait_for_file(home.dir / "opened.log"));
    // GIO hands a local folder to the handler as a path.
    EXPECT_EQ(read_text(home.dir / "opened.log"), (home.dir / "plain").string() + "\n");
}
