// The web engine's tuning reaches the environment the web process inherits,
// and never overrides what the user set there.
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "shell/shell.hpp"

namespace {

constexpr const char* kGrowth = "JSC_heapGrowthMaxIncrease";

// Puts the variable back as it was when the test started.
class SavedVariable {
public:
    SavedVariable() {
        if (const char* v = std::getenv(kGrowth)) old_ = v;
    }
    ~SavedVariable() {
        if (old_)
            ::setenv(kGrowth, old_->c_str(), 1);
        else
            ::unsetenv(kGrowth);
    }

private:
    std::optional<std::string> old_;
};

TEST(WebEngineEnvironment, SetsTheHeapGrowthUnlessTheUserDid) {
    SavedVariable saved;
    ::unsetenv(kGrowth);
    qv::shell::set_web_engine_environment();
    ASSERT_NE(std::getenv(kGrowth), nullptr);
    EXPECT_STREQ(std::getenv(kGrowth), "0.5");

    ::setenv(kGrowth, "3", 1);
    qv::shell::set_web_engine_environment();
    EXPECT_STREQ(std::getenv(kGrowth), "3");
}

}  // namespace
