#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <future>
#include <mutex>

#include "core/command_table.hpp"
#include "pcapng/commands.hpp"
#include "pcapng_writer.hpp"

using namespace qv::pcapng::testing;

namespace {
struct RecordingSink : qv::core::EventSink {
    std::mutex m;
    std::vector<std::pair<std::string, std::string>> events;
    void emit(std::string_view event, std::string payload) override {
        std::lock_guard lock(m);
        events.emplace_back(std::string(event), std::move(payload));
    }
};
struct InlineMain : qv::core::MainThread {
    void post(std::function<void()> fn) override { fn(); }
    void run_sync(std::function<void()> fn) override { fn(); }
    bool is_main_thread() const override { return true; }
};

qv::core::CommandResult call(qv::core::Dispatcher& d, nlohmann::json args) {
    std::promise<qv::core::CommandResult> answer;
    auto fut = answer.get_future();
    EXPECT_TRUE(d.dispatch_command({"parse_pcapng", std::move(args), false, [&](qv::core::CommandResult r) { answer.set_value(std::move(r)); }}));
    return fut.get();
}
}  // namespace

TEST(ParsePcapngCommand, AnswersTheResultAndReportsProgress) {
    qv::core::CommandTable table;
    qv::pcapng::add_commands(table);
    qv::core::AppState state;
    RecordingSink sink;
    InlineMain main;
    qv::core::TaskPool pool(2);
    qv::core::Dispatcher d(table, qv::core::CommandContext{state, sink, main}, pool);

    PcapngWriter w;
    w.section().interface(1, "eth0");
    for (int i = 0; i < 50; ++i)
        w.packet(0, 1'000'000 + std::uint64_t(i), tcp_frame(ipv4({10, 0, 0, 2}), ipv4({10, 0, 0, 10}), 50000, 13400, doip_diag(0x0E80, 0x10, {0x3E, 0x00})));
    const auto path = temp_path("command.pcapng");
    w.write_to(path);

    auto ok = call(d, {{"path", path}, {"unknown", 1}});
    ASSERT_TRUE(ok) << ok.error();
    auto result = nlohmann::json::parse(*ok);
    EXPECT_EQ(result["isotpMessages"].size(), 50u);
    EXPECT_EQ(result["metadata"]["interfaces"], nlohmann::json::array({"eth0"}));
    {
        std::lock_guard lock(sink.m);
        ASSERT_FALSE(sink.events.empty());
        EXPECT_EQ(sink.events.back().first, "pcapng-progress");
        auto last = nlohmann::json::parse(sink.events.back().second);
        EXPECT_EQ(last["percent"], 100);
        EXPECT_EQ(sink.events.back().second.rfind("{\"percent\":", 0), 0u) << "key order percent, count";
    }
    std::filesystem::remove(path);

    auto missing = call(d, nlohmann::json::object());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "invalid args `path` for command `parse_pcapng`: command parse_pcapng missing required key path");
    auto unreadable = call(d, {{"path", "/nonexistent/x.pcapng"}});
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), "Failed to read file metadata: No such file or directory");
}
