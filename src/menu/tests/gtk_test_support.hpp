// Test support for GTK tests: a display (the one in $DISPLAY, else an Xvfb of
// our own, started in its own process group on a display number it picks
// itself with -displayfd), GTK initialised on the test's main thread, and a
// MainThread on the GLib default context.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "core/events.hpp"

extern char** environ;

namespace qv::test {

class TestDisplay {
public:
    // Starts (once per process) and returns the display; check ok().
    static TestDisplay& get() {
        static TestDisplay d;
        return d;
    }
    bool ok() const { return ok_; }
    const std::string& reason() const { return reason_; }

    ~TestDisplay() {
        if (xvfb_pid_ > 0) {
            // Our process group only holds the Xvfb we started.
            kill(xvfb_pid_, SIGTERM);
            int st = 0;
            waitpid(xvfb_pid_, &st, 0);
        }
    }

private:
    TestDisplay() {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) {
            if (!start_xvfb()) return;
        }
        if (!gtk_init_check(nullptr, nullptr)) {
            reason_ = std::string("cannot open display ") + (std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "");
            return;
        }
        ok_ = true;
    }

    bool start_xvfb() {
        std::string exe;
        for (const char* p : {"/usr/bin/Xvfb", "/usr/local/bin/Xvfb"})
            if (access(p, X_OK) == 0) exe = p;
        if (exe.empty()) {
            reason_ = "no DISPLAY and no Xvfb installed";
            return false;
        }
        // With -displayfd Xvfb writes no lock file, so two servers starting at
        // the same moment can pick the same number. Every private Xvfb of the
        // tests starts in turn under one lock, held until this one has
        // reported its display (the end-to-end harness takes the same lock).
        const int turn = open("/tmp/quorvane-xvfb-start.lock", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        if (turn >= 0) flock(turn, LOCK_EX);
        const bool started = spawn_xvfb(exe);
        if (turn >= 0) close(turn);
        return started;
    }

    bool spawn_xvfb(const std::string& exe) {
        int fds[2];
        if (pipe(fds) != 0) {
            reason_ = "pipe failed";
            return false;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addclose(&fa, fds[0]);  // first: it may be fd 3 itself
        posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        std::string a0 = exe, a1 = "-displayfd", a2 = "3", a3 = "-screen", a4 = "0", a5 = "1280x1024x24",
                    a6 = "-nolisten", a7 = "tcp", a8 = "-terminate";
        char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(),
                        a5.data(), a6.data(), a7.data(), a8.data(), nullptr};
        int rc = posix_spawn(&xvfb_pid_, exe.c_str(), &fa, &attr, argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        close(fds[1]);
        if (rc != 0) {
            close(fds[0]);
            xvfb_pid_ = -1;
            reason_ = "cannot start Xvfb";
            return false;
        }
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        while (poll(&p, 1, 180000) > 0) {  // a hang's bound: a busy machine takes seconds
            char c;
            if (read(fds[0], &c, 1) != 1 || c == '\n') break;
            number.push_back(c);
        }
        close(fds[0]);
        if (number.empty()) {
            reason_ = "Xvfb did not report a display";
            return false;
        }
        setenv("DISPLAY", (":" + number).c_str(), 1);
        return true;
    }

    bool ok_ = false;
    std::string reason_;
    pid_t xvfb_pid_ = -1;
};

// The GLib default context of the thread that made it (the test's main thread).
class GlibMainThread : public core::MainThread {
public:
    GlibMainThread() : owner_(std::this_thread::get_id()) {}
    void post(std::function<void()> fn) override {
        auto* f = new std::function<void()>(std::move(fn));
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer d) -> gboolean {
                (*static_cast<std::function<void()>*>(d))();
                return G_SOURCE_REMOVE;
            },
            f, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
    }
    void run_sync(std::function<void()> fn) override {
        if (is_main_thread()) {
            fn();
            return;
        }
        std::promise<void> done;
        post([&] {
            fn();
            done.set_value();
        });
        done.get_future().wait();
    }
    bool is_main_thread() const override { return std::this_thread::get_id() == owner_; }

private:
    std::thread::id owner_;
};

// Runs the default main context until `done` is true (or the time-out).
inline bool iterate_until(const std::function<bool()>& done, int timeout_ms = 10000) {
    gint64 end = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
    while (!done()) {
        if (g_get_monotonic_time() > end) return false;
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }
    return true;
}

// A top-level window holding a vertical box, where menu bars under test go;
// skips without a display. Subclasses release what lives in the window before
// calling TearDown.
class GtkWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& display = TestDisplay::get();
        if (!display.ok()) GTEST_SKIP() << "no X display: " << display.reason();
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_container_add(GTK_CONTAINER(window), box);
    }
    void TearDown() override {
        if (window) gtk_widget_destroy(window);
        while (g_main_context_iteration(nullptr, FALSE)) {}
    }

    GlibMainThread main;
    GtkWidget* window = nullptr;
    GtkWidget* box = nullptr;
};

}  // namespace qv::test
