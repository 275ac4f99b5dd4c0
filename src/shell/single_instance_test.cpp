/*
 * Checks both outcomes of acquire against real sockets in a scratch folder: becoming the primary,
 * or handing over to one. For a hand-over the primary must be served while the caller waits for
 * its answer, so its main context runs on a second thread and the test thread plays the later
 * starts. The other test needs no loop, because nobody connects to its primary.
 */
#include "shell/single_instance.hpp"

#include <atomic>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <thread>

#include <glib.h>
#include <gtest/gtest.h>

#include "platform/test_env.hpp"

namespace qv::shell {
namespace {
namespace fs = std::filesystem;

// Runs a GLib main context on its own thread while a test acts as the second start.
class LoopThread {
public:
    LoopThread() : context_(g_main_context_new()) {}
    ~LoopThread() {
        // Set before the wakeup: the loop may be blocked in an iteration, and once woken it must
        // find the flag true or it would block again.
        stop_ = true;
        g_main_context_wakeup(context_);
        // Not joinable when a failed assertion ends the test before start().
        if (thread_.joinable()) thread_.join();
        g_main_context_unref(context_);
    }
    GMainContext* context() { return context_; }
    void start() {
        thread_ = std::thread([this] {
            g_main_context_push_thread_default(context_);
            while (!stop_) g_main_context_iteration(context_, TRUE);
            g_main_context_pop_thread_default(context_);
        });
    }

private:
    GMainContext* context_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(SingleInstance, SecondStartHandsOverArgumentsAndDirectory) {
    platform::testing::ScratchDir scratch;
    const fs::path sock = scratch.path() / "app.instance";
    std::unique_ptr<SingleInstance> primary;
    auto first = SingleInstance::acquire(sock, {{"quorvane"}, "/"}, primary);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, SingleInstance::Role::primary);
    ASSERT_TRUE(primary);
    struct stat st {};
    ASSERT_EQ(::stat(sock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::mutex m;
    std::vector<SecondStart> seen;
    // Declared after the mutex and the vector, so the thread is joined before what its callback
    // uses is destroyed.
    LoopThread loop;
    primary->attach(
        [&](SecondStart s) {
            std::lock_guard lock(m);
            seen.push_back(std::move(s));
        },
        loop.context());
    loop.start();

    for (int i = 0; i < 2; ++i) {
        std::unique_ptr<SingleInstance> other;
        auto second =
            SingleInstance::acquire(sock, {{"quorvane", "file " + std::to_string(i) + ".log"}, "/work dir"}, other);
        ASSERT_TRUE(second) << second.error();
        EXPECT_EQ(*second, SingleInstance::Role::handed_over);
        EXPECT_FALSE(other);
    }
    // Nothing waits for the callback here, so the size check relies on acquire returning only
    // after it has run.
    std::lock_guard lock(m);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].argv, (std::vector<std::string>{"quorvane", "file 1.log"}));
    EXPECT_EQ(seen[1].cwd, "/work dir");
}

TEST(SingleInstance, StaleSocketOfACrashedRunIsReplaced) {
    platform::testing::ScratchDir scratch;
    const fs::path sock = scratch.path() / "app.instance";
    // A socket file left by a crashed run: bound once, nobody listens.
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, sock.c_str());
        // bind creates the file and close leaves it, so the path exists but a connect is refused.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::close(fd);
    }
    ASSERT_TRUE(fs::exists(sock));
    std::unique_ptr<SingleInstance> primary;
    auto r = SingleInstance::acquire(sock, {}, primary);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, SingleInstance::Role::primary);
    primary.reset();
    EXPECT_FALSE(fs::exists(sock));  // removed on orderly exit
}

}  // namespace
}  // namespace qv::shell
