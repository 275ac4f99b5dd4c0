/*
 * Checks how a pipe name becomes a socket path, who may connect there, and which folders are
 * accepted for it. Names are built with the owner's process id inside, mapped to a path under the
 * runtime or temp folder, and read back to decide whether the client must be the parent process.
 * The mapping depends on XDG_RUNTIME_DIR and TMPDIR, which are shared by the whole process, so the
 * fixture saves and restores them around its tests.
 */
#include "protocol/pipe_name.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bridge_process.hpp"
#include "main/socket_server.hpp"

namespace passrelay {
namespace {

class PipeNames : public testing::Test {
protected:
    // An empty optional records that the variable was not set, which differs from set but empty;
    // TearDown then unsets it again.
    void SetUp() override {
        if (const char* x = std::getenv("XDG_RUNTIME_DIR")) saved_xdg_ = x;
        if (const char* t = std::getenv("TMPDIR")) saved_tmp_ = t;
    }
    void TearDown() override {
        if (saved_xdg_)
            ::setenv("XDG_RUNTIME_DIR", saved_xdg_->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
        if (saved_tmp_)
            ::setenv("TMPDIR", saved_tmp_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    std::optional<std::string> saved_xdg_, saved_tmp_;
};

TEST_F(PipeNames, Mapping) {
    ::setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
    // The part after the pipe prefix becomes the file name, with ".sock" added, inside a passrelay
    // folder. An absolute path, as in the next check, is used unchanged.
    EXPECT_EQ(pipe_name_to_socket_path("\\\\.\\pipe\\passrelay-12-3-abcdef"),
              "/run/user/1000/passrelay/passrelay-12-3-abcdef.sock");
    EXPECT_EQ(pipe_name_to_socket_path("/tmp/x/b.sock"), "/tmp/x/b.sock");
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("TMPDIR", "/var/tmp/", 1);
    // Without a runtime folder the user id goes into the folder name, since users share the temp
    // folder. The trailing slash of TMPDIR is not doubled.
    EXPECT_EQ(pipe_name_to_socket_path("\\\\.\\pipe\\a"),
              "/var/tmp/passrelay-" + std::to_string(::geteuid()) + "/a.sock");
    ::unsetenv("TMPDIR");
    EXPECT_EQ(pipe_name_to_socket_path("\\\\.\\pipe\\a"), "/tmp/passrelay-" + std::to_string(::geteuid()) + "/a.sock");

    for (const char* bad : {"-v", "--VERSION", "relative/path", "", "\\\\.\\pipe\\", "\\\\.\\pipe\\a/b",
                            "\\\\.\\pipe\\..", "\\\\.\\pipe\\.hidden", "\\\\.\\pipe\\sp ace", "\\\\.\\PIPE\\a"}) {
        EXPECT_FALSE(pipe_name_to_socket_path(bad).has_value()) << bad;
    }
    // This path has 201 characters, more than the address of a Unix domain socket can hold.
    EXPECT_FALSE(pipe_name_to_socket_path("/" + std::string(200, 'a')).has_value());
}

TEST_F(PipeNames, FreshNamesAreUnguessableAndCarryTheOwner) {
    std::string a = make_pipe_name(4242, 1);
    std::string b = make_pipe_name(4242, 1);
    // Equal arguments still give different names, because the last 16 characters vary from call to
    // call.
    EXPECT_NE(a, b);
    EXPECT_TRUE(a.starts_with("\\\\.\\pipe\\passrelay-4242-1-")) << a;
    EXPECT_EQ(a.size(), std::string("\\\\.\\pipe\\passrelay-4242-1-").size() + 16);
    EXPECT_TRUE(pipe_name_to_socket_path(a).has_value());
    EXPECT_EQ(pipe_name_owner_pid(a), 4242u);
    EXPECT_EQ(pipe_name_owner_pid("\\\\.\\pipe\\passrelay-4242"), std::nullopt);
    EXPECT_EQ(pipe_name_owner_pid("\\\\.\\pipe\\quorvane-j2534-1234"), std::nullopt);
    EXPECT_EQ(pipe_name_owner_pid("/tmp/passrelay-1-2.sock"), std::nullopt);
}

TEST_F(PipeNames, FolderMustBePrivate) {
    testing_support::TempDir dir;
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    auto path = pipe_name_to_socket_path("\\\\.\\pipe\\x");
    ASSERT_TRUE(path.has_value());
    ASSERT_TRUE(prepare_socket_folder(*path).has_value());  // created 0700
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() + "/passrelay").c_str(), &st), 0);
    // The mask 07777 also covers the set-id and sticky bits, so the mode must be 0700 and nothing
    // more.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ::chmod((dir.path() + "/passrelay").c_str(), 0750);
    auto refused = prepare_socket_folder(*path);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find("folder is open to other users (mode 750)"), std::string::npos);
    // An absolute path needs a private parent too (the temp folder itself is 0700).
    EXPECT_TRUE(prepare_socket_folder(dir.path() + "/s.sock").has_value());
    EXPECT_FALSE(prepare_socket_folder("/tmp/s.sock").has_value());
}

TEST(PeerPolicy, UserAndParentChecks) {
    // A policy lists the user first and the process second, while a peer lists the process first:
    // {55, 1000} is process 55 of user 1000.
    PeerPolicy same_user{1000, std::nullopt};
    EXPECT_EQ(peer_refusal({55, 1000}, same_user), std::nullopt);
    EXPECT_EQ(peer_refusal({55, 0}, same_user), "client runs as user 0, expected 1000");
    PeerPolicy parent{1000, 77};
    EXPECT_EQ(peer_refusal({77, 1000}, parent), std::nullopt);
    EXPECT_EQ(peer_refusal({78, 1000}, parent), "client process 78 is not the parent process 77");
    // The parent is required only when the name carries the parent's process id.
    auto mine = peer_policy_for("\\\\.\\pipe\\passrelay-" + std::to_string(::getppid()) + "-1-00");
    EXPECT_EQ(mine.pid, ::getppid());
    EXPECT_EQ(mine.uid, ::geteuid());
    EXPECT_EQ(peer_policy_for("/tmp/a.sock").pid, std::nullopt);
    EXPECT_EQ(peer_policy_for("\\\\.\\pipe\\passrelay-1-1-00").pid, std::nullopt);
}

}  // namespace
}  // namespace passrelay
