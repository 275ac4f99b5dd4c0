// How a take becomes what the page gets: the extension message's entries
// (order, names, JSON text, frame batches as the raw columns) and the script
// of the fallback, where the same batches become the packed JSON text.
#include "shell/detail/event_message.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/records.hpp"
#include "shell/webext/messages.hpp"
#include "shell/webext/take_list.hpp"

namespace qv::shell {
namespace {

// An FD frame made here also has its bit rate switch set; the two cannot be chosen apart.
core::CanFrame frame(std::uint64_t t, std::uint32_t id, std::vector<std::uint8_t> data, bool fd = false) {
    core::CanFrame f;
    f.timestamp_us = t;
    f.id = id;
    f.is_fd = fd;
    f.bitrate_switch = fd;
    f.data = std::move(data);
    return f;
}

// Uses the real column writer, so the block is well formed by construction. An empty list gives a
// count of 0 and no bytes, which is still a batch and not a text event.
PageEvent columns_event(const std::vector<core::CanFrame>& frames) {
    PageEvent e{"can-frame-batch", {}};
    core::write_can_frame_columns(e.payload, frames);
    e.frames = static_cast<std::int64_t>(frames.size());
    return e;
}

// The first batch mixes lengths 3, 0 and 64, so its block is 3 x 14 + 67 = 109 bytes; the second
// is 14 + 8 = 22. The take ends with an empty batch directly behind the second, which gives the
// message path something to join.
struct Take {
    std::vector<core::CanFrame> first{frame(1'700'000'000'000'001, 0x7E8, {0x02, 0x10, 0x03}),
                                      frame(1'700'000'000'000'002, 0x18DAF110, {}),
                                      frame(1'700'000'000'000'003, 0x7FF, std::vector<std::uint8_t>(64, 0xA5), true)};
    std::vector<core::CanFrame> second{frame(9, 0x100, {1, 2, 3, 4, 5, 6, 7, 8})};
    std::vector<PageEvent> events() const {
        return {PageEvent{"connection-status", R"({"connected":true})"}, columns_event(first),
                PageEvent{"menu-event", R"("file-open")"}, columns_event(second), columns_event({})};
    }
};

std::string bytes_of(GVariant* ay) {
    gsize n = 0;
    const void* p = g_variant_get_fixed_array(ay, &n, 1);
    // An empty array may come back as a null pointer, which must not reach the string constructor.
    return n ? std::string(static_cast<const char*>(p), n) : std::string();
}

TEST(TakeMessage, CarriesEveryEventInOrderWithFrameBatchesAsTheirColumns) {
    const Take t;
    auto events = t.events();
    // Sinking turns the floating reference into one this test owns and releases at the end.
    GVariant* params = g_variant_ref_sink(take_message_parameters(events));
    ASSERT_TRUE(g_variant_is_of_type(params, G_VARIANT_TYPE(webext::kTakeType)));
    // What the message carries once serialised, as the web process reads it.
    GVariant* wire =
        g_variant_new_from_bytes(G_VARIANT_TYPE(webext::kTakeType), g_variant_get_data_as_bytes(params), FALSE);
    g_variant_ref_sink(wire);

    // The expected bytes come from the same writer, so this test checks how blocks are carried,
    // not the column layout itself.
    std::string first, second;
    core::write_can_frame_columns(first, t.first);
    core::write_can_frame_columns(second, t.second);
    const struct {
        std::int64_t count;
        std::string bytes, name, json;
    } expected[] = {
        {-1, "", "connection-status", R"({"connected":true})"},
        {3, first, "can-frame-batch", ""},
        {-1, "", "menu-event", R"("file-open")"},
        // The empty batch right behind this one is joined into it.
        {1, second, "can-frame-batch", ""},
    };
    // Five events become four entries. A fatal check, because the loop below reads one child per
    // expected entry.
    ASSERT_EQ(g_variant_n_children(wire), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        gint64 count = 0;
        GVariant* block = nullptr;
        const char* name = nullptr;
        const char* json = nullptr;
        // The "&s" strings point into the message and live only as long as it does, while "@ay"
        // hands out a new reference that each round has to release.
        g_variant_get_child(wire, i, "(x@ay&s&s)", &count, &block, &name, &json);
        EXPECT_EQ(count, expected[i].count);
        EXPECT_EQ(bytes_of(block), expected[i].bytes);
        EXPECT_STREQ(name, expected[i].name.c_str());
        EXPECT_STREQ(json, expected[i].json.c_str());
        g_variant_unref(block);
    }
    g_variant_unref(wire);
    g_variant_unref(params);
}

// Adjacent frame batches of one name reach the page as one batch of the same
// frames in the same order; anything between them, another name, the size
// bound or a block that does not add up keeps them apart.
TEST(TakeMessage, JoinsAdjacentFrameBatchesIntoTheSameFramesInOrder) {
    // Builds n frames that differ by seed and index, so a lost, repeated or swapped frame changes
    // the bytes. A `bytes` of 99 is a marker, not a length: it makes the lengths run 0, 1, 2 up to
    // 8 and start over.
    auto frames_from = [](std::uint32_t seed, std::size_t n, std::size_t bytes, bool fd = false) {
        std::vector<core::CanFrame> out;
        for (std::size_t i = 0; i < n; ++i) {
            std::vector<std::uint8_t> data(bytes == 99 ? i % 9 : bytes);
            for (std::size_t b = 0; b < data.size(); ++b) data[b] = std::uint8_t(seed * 31 + i * 7 + b);
            auto f = frame(1'700'000'000'000'000 + seed * 100'000 + i, 0x100 + seed + std::uint32_t(i % 3), data, fd);
            // Every fourth frame is extended, at a place that shifts with the seed, so the flags
            // column differs between batches too.
            f.extended = (i + seed) % 4 == 0;
            if (f.extended) f.id |= 0x18DA0000;
            out.push_back(std::move(f));
        }
        return out;
    };
    // The small blocks are 80, 66 and 156 bytes: `a` is 5 x 14 plus lengths 0 to 4, `b` 3 x 22 and
    // `c` 2 x 78. Joined they make 302.
    const auto a = frames_from(1, 5, 99), b = frames_from(2, 3, 8), c = frames_from(3, 2, 64, true),
               empty = frames_from(4, 0, 0), big = frames_from(5, 3000, 8);  // 3,000 x 22 bytes: two exceed the bound
    auto cat = [](std::initializer_list<const std::vector<core::CanFrame>*> parts) {
        std::vector<core::CanFrame> out;
        for (const auto* p : parts) out.insert(out.end(), p->begin(), p->end());
        return out;
    };
    // The count stays 3 while the block shrinks from 66 to 65 bytes, so the exact size comparison
    // rejects it. It then neither starts a run nor extends one, and the batches on either side
    // stay apart.
    PageEvent broken = columns_event(b);
    broken.payload.pop_back();  // one data byte short of what its lengths say
    const PageEvent text{"connection-status", "{}"};
    auto batch_named = [](const char* name, const std::vector<core::CanFrame>& f) {
        PageEvent e = columns_event(f);
        e.name = name;
        return e;
    };
    // Each expected entry: a name and either the frames of a batch or, for
    // any other event, its payload text.
    struct Want {
        std::string name;
        std::vector<core::CanFrame> frames;
        std::string raw;  // the payload as given, for events left alone
        bool batch = true;
    };
    // In the size case, `a` and the first big batch make 80 + 66,000 bytes and join. Adding the
    // second big one would give 132,080, so it starts a new run, which then takes in `b`. A
    // refused batch is thus never skipped or split, only put first in the next run.
    const struct {
        const char* what;
        std::vector<PageEvent> take;
        std::vector<Want> want;
    } cases[] = {
        {"three batches of mixed frames",
         {columns_event(a), columns_event(b), columns_event(c)},
         {{"can-frame-batch", cat({&a, &b, &c})}}},
        {"an empty batch among them",
         {columns_event(empty), columns_event(a), columns_event(empty), columns_event(b)},
         {{"can-frame-batch", cat({&a, &b})}}},
        {"another event between them",
         {columns_event(a), text, columns_event(b), columns_event(c)},
         {{"can-frame-batch", a}, {"connection-status", {}, "{}", false}, {"can-frame-batch", cat({&b, &c})}}},
        {"another event name",
         {columns_event(a), batch_named("other-batch", b), batch_named("other-batch", c)},
         {{"can-frame-batch", a}, {"other-batch", cat({&b, &c})}}},
        {"the size bound",
         {columns_event(a), columns_event(big), columns_event(big), columns_event(b)},
         {{"can-frame-batch", cat({&a, &big})}, {"can-frame-batch", cat({&big, &b})}}},
        {"a block that does not add up",
         {columns_event(a), broken, columns_event(c)},
         {{"can-frame-batch", a}, {"can-frame-batch", {}, broken.payload}, {"can-frame-batch", c}}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // Joining works in place, so it gets a copy; the case's own take is still needed for the
        // size check below.
        auto events = k.take;
        join_adjacent_frame_batches(events);
        // Fatal, since `want` is indexed by the position of each event.
        ASSERT_EQ(events.size(), k.want.size());
        for (std::size_t i = 0; i < events.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& w = k.want[i];
            EXPECT_EQ(events[i].name, w.name);
            // Events left alone are compared by payload text only. The broken batch takes this
            // path too: its `batch` is true, but its raw bytes are given.
            if (!w.raw.empty() || !w.batch) {
                EXPECT_EQ(events[i].payload, w.raw);
                continue;
            }
            std::string columns;
            // Writing all wanted frames in one go must give the same bytes as joining separately
            // written blocks, which shows that columns were merged and not just placed end to end.
            core::write_can_frame_columns(columns, w.frames);
            EXPECT_EQ(events[i].frames, std::int64_t(w.frames.size()));
            EXPECT_EQ(events[i].payload, columns);
            // The first input's own size is allowed as well, because a batch that is over the
            // bound by itself is passed on whole.
            EXPECT_LE(events[i].payload.size(), std::max(kJoinedColumnsBytes, k.take[0].payload.size()));
        }
    }
}

TEST(TakeMessage, MendsTextThatIsNotUtf8InsteadOfFailing) {
    // The bytes 0xFF and 0xFE occur nowhere in valid UTF-8, so both the name and the payload need
    // mending.
    std::vector<PageEvent> events{PageEvent{"ev\xff", "\"a\xfe\""}};
    GVariant* params = g_variant_ref_sink(take_message_parameters(events));
    ASSERT_EQ(g_variant_n_children(params), 1u);
    const char* name = nullptr;
    const char* json = nullptr;
    // Null for the count and the block skips those two values, so there is no block reference to
    // release here.
    g_variant_get_child(params, 0, "(x@ay&s&s)", nullptr, nullptr, &name, &json);
    EXPECT_TRUE(g_utf8_validate(name, -1, nullptr));
    EXPECT_TRUE(g_utf8_validate(json, -1, nullptr));
    // Only the intact start of the name is checked; what replaces the bad byte is left open.
    EXPECT_TRUE(std::string_view(name).starts_with("ev"));
    g_variant_unref(params);
}

TEST(TakeScript, TheFallbackCarriesFrameBatchesAsThePackedText) {
    const Take t;
    const std::string script = packed_list_script(t.events());
    // Unlike the message, the script keeps the empty batch as an entry of its own, so five events
    // give five entries. JSON payloads appear unquoted, as values the page gets directly.
    EXPECT_EQ(script, "window.__quorvaneIpc.emitPackedList([" +
                          std::string(R"(["connection-status",{"connected":true}],)") + "[\"can-frame-batch\"," +
                          core::can_frame_batch_packed(t.first) + "]," + R"(["menu-event","file-open"],)" +
                          "[\"can-frame-batch\"," + core::can_frame_batch_packed(t.second) + "],[\"can-frame-batch\"," +
                          core::can_frame_batch_packed({}) + "]])");
    // An empty take still gives a complete call, with an empty list.
    EXPECT_EQ(packed_list_script({}), "window.__quorvaneIpc.emitPackedList([])");
}

// The web-process extension describes a take to its page script in one JSON
// text; whatever bytes a name or payload holds, the page must read back the
// same strings.
TEST(TakeList, EveryNameAndPayloadReadsBackAsTheSameString) {
    // Chosen for what a JSON writer can get wrong: quotes and backslashes, short and numeric
    // control escapes, multi-byte characters, line separators, and text that already contains
    // escapes and must not be unescaped once too often.
    const std::string texts[] = {
        "",
        "can-frame-batch",
        R"({"connected":true,"host":"127.0.0.1"})",
        "quote \" backslash \\ slash /",
        "line\nfeed\rreturn\ttab\bback\fform",
        "controls \x01\x02\x1b\x1f and \x7f",
        "umlauts \xc3\xa4\xc3\xb6\xc3\xbc, a kanji \xe5\x90\x8d, an emoji \xf0\x9f\x98\x80",
        "separators \xe2\x80\xa8 \xe2\x80\xa9",
        R"(["nested \"text\" \\u0041"])",
        "</script><!--",
    };
    for (const auto& t : texts) {
        SCOPED_TRACE(t);
        std::string list;
        webext::begin_take_list(list);
        // The same text serves as name and payload, so both positions go through every case.
        webext::append_text_entry(list, t, t);
        webext::append_batch_entry(list, t, 4096, 57344);
        webext::end_take_list(list);
        const auto parsed = nlohmann::json::parse(list);
        ASSERT_EQ(parsed.size(), 2u);
        // The second element tells the kinds apart: -1 marks a text entry, whose third element is
        // the payload as a string, not as parsed JSON. A batch has its frame count there and a
        // size behind it.
        EXPECT_EQ(parsed[0], nlohmann::json::array({t, -1, t}));
        EXPECT_EQ(parsed[1], nlohmann::json::array({t, 4096, 57344}));
    }
}

TEST(TakeList, EntriesKeepTheirOrderAndAnEmptyTakeIsAnEmptyList) {
    std::string list;
    // One string is used for both lists, so the second begins with "[]" still in it.
    webext::begin_take_list(list);
    webext::end_take_list(list);
    EXPECT_EQ(list, "[]");
    // A builder used for an earlier take starts from nothing again.
    webext::begin_take_list(list);
    // A count of 0 is still a batch entry and must not be mistaken for text, which has -1.
    webext::append_batch_entry(list, "can-frame-batch", 0, 0);
    webext::append_text_entry(list, "menu-event", R"("file-open")");
    webext::append_batch_entry(list, "can-frame-batch", 3, 123);
    webext::end_take_list(list);
    // The payload's own quotes are escaped because it travels as a string: "file-open" with its
    // quotes becomes "\"file-open\"".
    EXPECT_EQ(list, R"([["can-frame-batch",0,0],["menu-event",-1,"\"file-open\""],["can-frame-batch",3,123]])");
}

}  // namespace
}  // namespace qv::shell
