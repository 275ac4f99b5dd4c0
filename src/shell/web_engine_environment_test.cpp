// The web engine's tuning reaches the environment the web process inherits,
// and never overrides what the user set there.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "shell/shell.hpp"

namespace {

constexpr const char* kGrowth = "JSC_heapGrowthMaxIncrease";
constexpr const char* kDmabuf = "WEBKIT_DISABLE_DMABUF_RENDERER";

// Puts a variable back as it was when the test started.
class SavedVariable {
public:
    explicit SavedVariable(const char* name) : name_(name) {
        if (const char* v = std::getenv(name)) old_ = v;
    }
    ~SavedVariable() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A folder standing for /dev/dri, removed at the end.
class DeviceFolder {
public:
    DeviceFolder() {
        char pattern[] = "/tmp/qv-dri-XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    ~DeviceFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    void add(const char* name) const { std::ofstream(path_ / name).put('\n'); }

private:
    std::filesystem::path path_;
};

TEST(WebEngineEnvironment, SetsTheHeapGrowthUnlessTheUserDid) {
    SavedVariable saved(kGrowth);
    SavedVariable renderer(kDmabuf);
    ::unsetenv(kGrowth);
    qv::shell::set_web_engine_environment();
    ASSERT_NE(std::getenv(kGrowth), nullptr);
    EXPECT_STREQ(std::getenv(kGrowth), "0.5");

    ::setenv(kGrowth, "3", 1);
    qv::shell::set_web_engine_environment();
    EXPECT_STREQ(std::getenv(kGrowth), "3");
}

TEST(WebEngineEnvironment, RendererOnTheCpuOnlyWithoutARenderNode) {
    SavedVariable saved(kGrowth);
    SavedVariable renderer(kDmabuf);
    const DeviceFolder dri;
    struct Case {
        const char* devices;  // files in the device folder, space-separated
        const char* user;     // the user's own setting, or null
        const char* expected;
    };
    const Case cases[] = {
        {"", nullptr, "1"},
        {"card0", nullptr, "1"},
        {"card0 renderD128", nullptr, nullptr},
        {"", "0", "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("devices '") + c.devices + "'");
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dri.path())) std::filesystem::remove(e.path(), ec);
        std::istringstream names(c.devices);
        for (std::string name; names >> name;) dri.add(name.c_str());
        if (c.user)
            ::setenv(kDmabuf, c.user, 1);
        else
            ::unsetenv(kDmabuf);
        qv::shell::set_web_engine_environment(dri.path());
        if (c.expected)
            EXPECT_STREQ(std::getenv(kDmabuf), c.expected);
        else
            EXPECT_EQ(std::getenv(kDmabuf), nullptr);
    }
    // No device folder at all: no GPU either.
    ::unsetenv(kDmabuf);
    qv::shell::set_web_engine_environment(dri.path() / "missing");
    EXPECT_STREQ(std::getenv(kDmabuf), "1");
}

}  // namespace
