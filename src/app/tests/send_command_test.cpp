// `send_can_frame` picks the connection that is live and answers with that
// connection's refusals.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/send_command.hpp"
#include "core/app_state.hpp"
#include "core/test_dispatch.hpp"

namespace qv::app {
namespace {

using nlohmann::json;

TEST(SendCommand, RefusalsByConnectionTypeAndState) {
    core::CommandTable table;
    add_send_command(table);
    core::AppState state;
    core::testing::NoEvents events;
    core::testing::InlineMainThread main;
    core::CommandContext ctx{state, events, main};
    auto send = [&](const json& args) {
        return table.find("send_can_frame")->fn(ctx, core::Args("send_can_frame", &args));
    };
    const json frame = json::parse(R"({"id":291,"data":[1,2],"extended":false,"isFd":false})");

    EXPECT_EQ(send(frame).error(), "Send is only supported for J2534 connections on Windows") << "a logger stream";
    state.connection_type->set(core::ConnectionType::socketcan);
    EXPECT_EQ(send(frame).error(), "No active connection") << "SocketCAN without a live interface";
    state.connection_type->set(core::ConnectionType::j2534);
    EXPECT_EQ(send(frame).error(), "No active connection") << "pass-thru without a running connection";
    // With a connection running, the channel's checks come before the queue:
    // a classic channel refuses FD, and a connection that has not opened its
    // queue yet refuses the rest.
    state.j2534.running->store(true);
    EXPECT_EQ(send(json::parse(R"({"id":291,"data":[1],"extended":false,"isFd":true})")).error(),
              "ERR_J2534_CAN_FLAGS: FD requires an FD channel; BRS requires an FD frame");
    EXPECT_EQ(send(frame).error(), "No active J2534 connection for sending");
    state.j2534.running->store(false);
    EXPECT_EQ(
        send(json::parse(R"({"id":291,"data":[1]})")).error(),
        "invalid args `extended` for command `send_can_frame`: command send_can_frame missing required key extended");
}

}  // namespace
}  // namespace qv::app
