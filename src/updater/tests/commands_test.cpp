// The commands as the interface calls them: argument checks and answers.
#include <gtest/gtest.h>

#include "core/test_dispatch.hpp"
#include "peer.hpp"
#include "platform/test_env.hpp"
#include "updater/commands.hpp"

using namespace qv::updater;
using namespace qv::updater::testing;
using nlohmann::json;
using qv::core::testing::call_command;
using qv::platform::testing::read_text;
using qv::platform::testing::write_text;

// Registers the updater commands in a table and calls them by name with JSON arguments, the way
// the interface does. Settings come from the shared Peer, whose server also serves the manifest.
// One call succeeds, then a table of bad arguments pins the exact error texts, and the last call
// asks for a stored failure note.
TEST(UpdaterCommands, AnswerThroughTheDispatcher) {
    Peer& peer = Peer::get();
    peer.publish("cmd/manifest.json", "\xEF\xBB\xBF{\"version\":\"9.9.9\"}", false);
    qv::core::CommandTable table;
    InstallHooks hooks = default_hooks();
    hooks.failed_marker = peer.scratch() / "no-note.txt";
    add_commands(table, peer.settings(), hooks);

    auto manifest = call_command(table, "fetch_update_manifest", {{"url", peer.url("/files/cmd/manifest.json")}});
    ASSERT_TRUE(manifest) << manifest.error();
    // json("...") from a C string builds a JSON string, not an object, so the answer must be the
    // manifest's text in quotes, here with its leading BOM gone.
    EXPECT_EQ(json::parse(*manifest), json("{\"version\":\"9.9.9\"}"));

    // A null sha256 counts as absent and gets the missing-digest refusal, while a number there is
    // a type error. The NUL is added through std::string(1, '\0') because a plain literal would
    // end at it.
    struct Case {
        std::string command;
        json args;
        std::string error;
    } cases[] = {
        {"fetch_update_manifest", json::object(),
         "invalid args `url` for command `fetch_update_manifest`: command fetch_update_manifest missing required key "
         "url"},
        {"apply_update",
         {{"url", 5}},
         "invalid args `url` for command `apply_update`: invalid type: integer `5`, expected a string"},
        {"apply_update",
         {{"url", peer.url("/files/r/pkg.zip")}, {"sha256", 1}},
         "invalid args `sha256` for command `apply_update`: invalid type: integer `1`, expected a string"},
        {"apply_update",
         {{"url", peer.url("/files/r/pkg.zip")}, {"sha256", nullptr}},
         "Update refused: the package has no SHA-256 digest."},
        {"apply_update",
         {{"url", peer.url("/files/r/pkg.zip")}, {"sha256", std::string(64, 'a')}, {"size", -1}},
         "invalid args `size` for command `apply_update`: invalid value: integer `-1`, expected u64"},
        {"apply_update",
         {{"url", std::string("https://127.0.0.1/x.zip") + std::string(1, '\0') + "/../evil.exe"},
          {"sha256", std::string(64, 'a')}},
         "builder error"},
        {"apply_update",
         {{"url", "http://127.0.0.1/x.zip"}, {"sha256", std::string(64, 'a')}},
         "Update URL refused: http://127.0.0.1/x.zip is not an https address."},
    };
    for (const auto& c : cases) EXPECT_EQ(call_command(table, c.command, c.args).error(), c.error) << c.args.dump();
    // failed_marker names a file this test does not create, so there is no note to report.
    EXPECT_EQ(*call_command(table, "last_update_failure", json::object()), "null");
}
