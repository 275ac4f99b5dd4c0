/*
 * Checks that request lines are read, refused and written as agreed, down to the exact text and
 * column of an error. parse_message turns a line into an id and a request or an error text,
 * write_request does the reverse, and the round-trip tests join the two. Fixed lines cover the
 * refusals, equal spellings and defaults; at the end, randomly damaged lines from a fixed seed are
 * fed through the same pair. The sample requests supply both the round trips and the lines to
 * damage.
 */
#include "protocol/request_reader.hpp"
#include "protocol/request_writer.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "test_requests.hpp"

namespace passrelay {
namespace {

// An accepted line gives a marker that equals no expected error text, so a missing refusal shows
// up as a failed comparison.
std::string parse_error(std::string_view line) {
    auto r = parse_message(line);
    if (r) return "<accepted>";
    return r.error();
}

// A refusal marks the test as failed but does not stop it; the caller then gets a default request,
// and a std::get for another type on it throws.
Request parse_ok(std::string_view line) {
    auto r = parse_message(line);
    EXPECT_TRUE(r.has_value()) << line << " -> " << (r ? "" : r.error());
    return r ? r->request : Request{};
}

// Every refusal names what was found and what was expected, and where the reader noticed
// it. Problems of "method"/"params" are noticed when the envelope object has been read
// (its closing brace), problems of "id" at the id value.
constexpr int kEnd = -1;  // noticed at the end of the envelope object
// One refused line with its error text, without the position, which is added when the texts are
// compared.
struct BadLine {
    const char* line;
    const char* message;
    // Counted from 1, or kEnd for the length of the line.
    int column;
};

TEST(ParseMessage, MalformedLinesAreRefusedWithExactTexts) {
    // The names are part of the error text, so their order matters as much as their spelling; a
    // new method changes this list too.
    const std::string all_names =
        "`EnumerateNativeCanDevices`, `OpenNativeCan`, `OpenCan`, `SendCanFrames`, `EnumerateDevices`, `Open`, "
        "`Close`, `SendMessage`, `SendMessagesBatch`, `WriteMessagesRaw`, `ReadMessages`, "
        "`ReadMessagesWithLoopback`, `ReadMessagesRaw`, `ClearBuffers`, `ReadVersion`, `GetLastError`, "
        "`ReadBatteryVoltage`, `ReadProgrammingVoltage`, `FastInit`, `FiveBaudInit`, `KlineInit`, "
        "`StartPeriodicMessage`, `StopPeriodicMessage`, `ClearPeriodicMessages`, `AddFilter`, `AddFilterRaw`, "
        "`RemoveFilter`, `ClearFilters`, `GetConfig`, `SetConfig`, `GetLoopback`, `SetLoopback`, `GetDataRate`, "
        "`Shutdown`";
    // The numbers sit just past an edge. 18446744073709551616 is 2^64: it no longer fits the
    // widest integer, is read as floating point and refused by type. 4294967296 (2^32) and 256 are
    // still integers and are refused by value. For "id" the column is the last character of the
    // value: in {"id":-1 it is 8. The records differ in their key: batch messages want "arbId",
    // CAN frames want "arb_id", and each refuses the other's spelling.
    const BadLine cases[] = {
        // not JSON / broken off / trailing text
        {"hello", "expected value", 1},
        {R"({"id":1,"method":"Close")", "EOF while parsing an object", kEnd},
        {R"({"id":1,"method":"Close"} x)", "trailing characters", 27},
        {R"({"id":1,"method":"Close"}{})", "trailing characters", 26},
        // not an object
        {"[1,2]", "invalid type: sequence, expected struct Message", 1},
        {"\"Close\"", "invalid type: string \"Close\", expected struct Message", 7},
        {"null", "invalid type: null, expected struct Message", 4},
        // id
        {R"({"method":"Close"})", "missing field `id`", kEnd},
        {R"({"id":1,"id":2,"method":"Close"})", "duplicate field `id`", 13},
        {R"({"id":"1","method":"Close"})", "invalid type: string \"1\", expected u64", 9},
        {R"({"id":-1,"method":"Close"})", "invalid value: integer `-1`, expected u64", 8},
        {R"({"id":1.0,"method":"Close"})", "invalid type: floating point `1.0`, expected u64", 9},
        {R"({"id":18446744073709551616,"method":"Close"})",
         "invalid type: floating point `18446744073709551616`, expected u64", 26},
        // method
        {R"({"id":1})", "missing field `method`", kEnd},
        {R"({"id":1,"method":"Close","method":"Close"})", "duplicate field `method`", kEnd},
        {R"({"id":1,"method":5})", "invalid type: integer `5`, expected string or map", kEnd},
        {R"({"id":1,"method":["Close"]})", "invalid type: sequence, expected string or map", kEnd},
        {R"({"id":1,"method":{}})", "invalid value: map, expected map with a single key", kEnd},
        {R"({"id":1,"method":{"Close":null,"Open":null}})", "invalid value: map, expected map with a single key", kEnd},
        {R"({"id":1,"method":{"Close":5}})", "invalid type: integer `5`, expected unit variant", kEnd},
        // params where none belong / missing / wrong kind
        {R"({"id":1,"method":"Close","params":{}})", "invalid type: map, expected unit variant Request::Close", kEnd},
        {R"({"id":1,"method":"Close","params":[]})", "invalid type: sequence, expected unit variant Request::Close",
         kEnd},
        {R"({"id":1,"method":"Shutdown","params":0})",
         "invalid type: integer `0`, expected unit variant Request::Shutdown", kEnd},
        {R"({"id":1,"method":"GetConfig"})", "missing field `params`", kEnd},
        {R"({"id":1,"method":"GetConfig","params":null})",
         "invalid type: null, expected struct variant Request::GetConfig", kEnd},
        {R"({"id":1,"method":"GetConfig","params":[1]})",
         "invalid type: sequence, expected struct variant Request::GetConfig", kEnd},
        {R"({"id":1,"method":"GetConfig","params":{},"params":{}})", "duplicate field `params`", kEnd},
        // parameters
        {R"({"id":1,"method":"Open","params":{"dll_path":"a","protocol_id":5}})", "missing field `baud_rate`", kEnd},
        {R"({"id":1,"method":"GetConfig","params":{"parameter":1,"parameter":2}})", "duplicate field `parameter`",
         kEnd},
        {R"({"id":1,"method":"ReadMessages","params":{"timeout_ms":25.0}})",
         "invalid type: floating point `25.0`, expected u32", kEnd},
        {R"({"id":1,"method":"ReadMessages","params":{"timeout_ms":-1}})", "invalid value: integer `-1`, expected u32",
         kEnd},
        {R"({"id":1,"method":"ReadMessages","params":{"timeout_ms":4294967296}})",
         "invalid value: integer `4294967296`, expected u32", kEnd},
        {R"({"id":1,"method":"ReadMessages","params":{"timeout_ms":"25"}})",
         "invalid type: string \"25\", expected u32", kEnd},
        {R"({"id":1,"method":"ReadMessages","params":{"timeout_ms":null}})", "invalid type: null, expected u32", kEnd},
        {R"({"id":1,"method":"FastInit","params":{"data":[0,255,256]}})", "invalid value: integer `256`, expected u8",
         kEnd},
        {R"({"id":1,"method":"FastInit","params":{"data":"c133"}})",
         "invalid type: string \"c133\", expected a sequence", kEnd},
        {R"({"id":1,"method":"SetLoopback","params":{"enabled":1}})", "invalid type: integer `1`, expected a boolean",
         kEnd},
        {R"({"id":1,"method":"AddFilter","params":{"filter_type":1,"mask":[],"pattern":[],"extended":false}})",
         "invalid type: integer `1`, expected a string", kEnd},
        {R"({"id":1,"method":"KlineInit","params":{"init_mode":"FAST"}})",
         "unknown variant `FAST`, expected one of `fast`, `slow`, `auto`", kEnd},
        {R"({"id":1,"method":"KlineInit","params":{"init_mode":3}})",
         "invalid type: integer `3`, expected string or map", kEnd},
        // records: key names, kinds and array lengths
        {R"({"id":1,"method":"SendMessagesBatch","params":{"messages":[{"arb_id":1,"data":[],"extended":false}]}})",
         "missing field `arbId`", kEnd},
        {R"({"id":1,"method":"SendCanFrames","params":{"frames":[{"arbId":1,"data":[]}],"timeout_ms":1}})",
         "missing field `arb_id`", kEnd},
        {R"({"id":1,"method":"SendCanFrames","params":{"frames":[[1]],"timeout_ms":1}})",
         "invalid length 1, expected struct CanTxFrame with 5 elements", kEnd},
        {R"({"id":1,"method":"SendCanFrames","params":{"frames":[[1,[],false,false,false,false]],"timeout_ms":1}})",
         "invalid length 6, expected struct CanTxFrame with 5 elements", kEnd},
        {R"({"id":1,"method":"SendCanFrames","params":{"frames":[5],"timeout_ms":1}})",
         "invalid type: integer `5`, expected struct CanTxFrame", kEnd},
        {R"({"id":1,"method":"SendCanFrames","params":{"frames":{},"timeout_ms":1}})",
         "invalid type: map, expected a sequence", kEnd},
        {R"({"id":1,"method":"OpenCan","params":{"dll_path":"a","options":[500000,null]}})",
         "invalid length 2, expected struct CanOpenOptions with 4 elements", kEnd},
        {R"({"id":1,"method":"SendMessagesBatch","params":{"messages":[[1,[]]]}})",
         "invalid length 2, expected struct BatchMessage with 3 elements", kEnd},
        {R"({"id":1,"method":"OpenCan","params":{"dll_path":"a","options":{"nominal_bitrate":1,"listen_only":null}}})",
         "invalid type: null, expected a boolean", kEnd},
    };
    for (const auto& c : cases) {
        std::string_view line = c.line;
        std::size_t column = c.column == kEnd ? line.size() : static_cast<std::size_t>(c.column);
        EXPECT_EQ(parse_error(line), std::string(c.message) + " at line 1 column " + std::to_string(column)) << line;
    }
    // Method names are matched with their case, so "close" is unknown, both as a plain string and,
    // below, as the key of a map.
    EXPECT_EQ(parse_error(R"({"id":1,"method":"close"})"),
              "unknown variant `close`, expected one of " + all_names + " at line 1 column 25");
    EXPECT_EQ(parse_error(R"({"id":1,"method":{"shutdown":null}})"),
              "unknown variant `shutdown`, expected one of " + all_names + " at line 1 column 35");
}

TEST(ParseMessage, EquivalentFormsReadTheSame) {
    // A method without parameters accepts "params" when it is null, and the map form accepts null
    // or {}. An empty object under "params" is not among these forms: it is refused as a map.
    const char* close_forms[] = {
        R"({"id":3,"method":"Close"})",
        R"({"id":3,"method":"Close","params":null})",
        R"({"id":3,"method":{"Close":null}})",
        R"({"id":3,"method":{"Close":{}}})",
        R"({"params":null,"method":"Close","id":3})",
        R"({"id":3,"method":"Close","extra":[1,{"x":2}]})",
        " \t{\"id\":3,\"method\":\"Close\"}\r\n ",
    };
    for (const char* line : close_forms) {
        auto r = parse_message(line);
        ASSERT_TRUE(r.has_value()) << line << ": " << r.error();
        EXPECT_EQ(r->id, 3u);
        EXPECT_TRUE(std::holds_alternative<req::Close>(r->request)) << line;
    }
    // Parameters in any order, unknown ones ignored.
    auto a = parse_ok(R"({"id":1,"method":"SetConfig","params":{"parameter":1,"value":500000}})");
    // Here "params" comes before "method", so the reader has to keep the parameters until it knows
    // which request they belong to.
    auto b = parse_ok(R"({"params":{"x":true,"value":500000,"parameter":1},"id":1,"method":"SetConfig"})");
    EXPECT_EQ(a, b);
    // The extra parentheses keep the macro from taking the comma inside the braces as the start of
    // another argument.
    EXPECT_EQ(std::get<req::SetConfig>(a), (req::SetConfig{1, 500000}));
}

TEST(ParseMessage, DefaultsAndOptionalValues) {
    auto open = std::get<req::Open>(
        parse_ok(R"({"id":1,"method":"Open","params":{"dll_path":"/l.so","protocol_id":5,"baud_rate":500000}})"));
    // The last value, connect_flags, is absent from the line and becomes 0.
    EXPECT_EQ(open, (req::Open{"/l.so", 5, 500000, 0}));

    auto read = std::get<req::ReadMessages>(parse_ok(R"({"id":1,"method":"ReadMessages","params":{"timeout_ms":25}})"));
    // Just the timeout is given; the batch size becomes 256 and the number of drain reads 64.
    EXPECT_EQ(read, (req::ReadMessages{25, 256, 64}));
    auto read_max =
        std::get<req::ReadMessages>(parse_ok(R"({"id":1,"method":"ReadMessages","params":{"timeout_ms":4294967295}})"));
    // The largest 32-bit value is accepted; one more is refused in the table of malformed lines.
    EXPECT_EQ(read_max.timeout_ms, 4294967295u);

    auto kl = std::get<req::KlineInit>(parse_ok(R"({"id":1,"method":"KlineInit","params":{"init_mode":"auto"}})"));
    EXPECT_EQ(kl, (req::KlineInit{KlineInitMode::Auto, std::nullopt, std::nullopt, std::nullopt}));
    auto kl2 = std::get<req::KlineInit>(parse_ok(
        R"({"id":1,"method":"KlineInit","params":{"init_mode":{"slow":null},"fast_init_data":[],"five_baud_address":null,"cc_timeout_ms":0}})"));
    // An empty list stays an empty list and a 0 stays 0, both different from absent, while null
    // reads as absent. The mode may also be given as a map with a null value.
    EXPECT_EQ(kl2, (req::KlineInit{KlineInitMode::Slow, Bytes{}, std::nullopt, 0u}));

    auto bytes = std::get<req::FastInit>(parse_ok(R"({"id":1,"method":"FastInit","params":{"data":[0,255]}})"));
    EXPECT_EQ(bytes.data, (Bytes{0, 255}));
}

TEST(ParseMessage, RecordArrayForms) {
    // A record may be an array of its fields in order. Left-out flags at the end become false:
    // [291,[1,2]] fills all three, [2047,[],true,true] just the last. Id and data are required, so
    // [1] is refused.
    auto frames = std::get<req::SendCanFrames>(parse_ok(
        R"({"id":1,"method":"SendCanFrames","params":{"frames":[[291,[1,2]],[2047,[],true,true]],"timeout_ms":5}})"));
    // Stops the test before the elements are accessed if the count is wrong.
    ASSERT_EQ(frames.frames.size(), 2u);
    EXPECT_EQ(frames.frames[0], (CanTxFrame{291, {1, 2}, false, false, false}));
    EXPECT_EQ(frames.frames[1], (CanTxFrame{2047, {}, true, true, false}));

    auto open = std::get<req::OpenCan>(
        parse_ok(R"({"id":1,"method":"OpenCan","params":{"dll_path":"a","options":[500000,2000000,null]}})"));
    // Three of the four options are enough, as listen_only falls back to false. Two are refused,
    // even though the missing device name could be null.
    EXPECT_EQ(open.options, (CanOpenOptions{500000, 2000000u, std::nullopt, false}));
    auto open4 = std::get<req::OpenCan>(
        parse_ok(R"({"id":1,"method":"OpenCan","params":{"dll_path":"a","options":[500000,null,"dev",true]}})"));
    EXPECT_EQ(open4.options, (CanOpenOptions{500000, std::nullopt, "dev", true}));

    auto batch = std::get<req::SendMessagesBatch>(parse_ok(
        R"({"id":1,"method":"SendMessagesBatch","params":{"messages":[[1,[9],true],{"extended":false,"data":[],"arbId":2}]}})"));
    ASSERT_EQ(batch.messages.size(), 2u);
    // Batch messages have no optional field, so the array form needs all three values. The object
    // form next to it gives them in reverse order.
    EXPECT_EQ(batch.messages[0], (BatchMessage{1, {9}, true}));
    EXPECT_EQ(batch.messages[1], (BatchMessage{2, {}, false}));
}

TEST(ParseMessage, NestingBudgetCountsTheEnvelope) {
    // The envelope is level 1; an ignored key adds the rest.
    auto line = [](int total_levels) {
        // The envelope object takes one level, so line(127) opens 126 brackets and line(128) opens
        // 127.
        int inner = total_levels - 1;
        return std::string(R"({"id":1,"method":"Close","x":)") + std::string(static_cast<std::size_t>(inner), '[') +
               std::string(static_cast<std::size_t>(inner), ']') + "}";
    };
    EXPECT_TRUE(parse_message(line(127)).has_value());
    auto r = parse_message(line(128));
    ASSERT_FALSE(r.has_value());
    // The text before the brackets has 29 characters and the 127th bracket opens level 128, so the
    // error is at column 29 + 127 = 156.
    EXPECT_EQ(r.error(), "recursion limit exceeded at line 1 column 156");
}

TEST(WriteRequest, CompactKeyOrderAndNulls) {
    // The text is compared whole, because the order of the keys and the lack of blanks are part of
    // what is promised.
    EXPECT_EQ(write_request(7, req::SetConfig{1, 500000}),
              R"({"id":7,"method":"SetConfig","params":{"parameter":1,"value":500000}})");
    // A method without parameters is written with no "params" key at all.
    EXPECT_EQ(write_request(1, req::Close{}), R"({"id":1,"method":"Close"})");
    // Absent values are written as null and not left out. Bytes are written as decimal numbers, so
    // 0x33 becomes 51.
    EXPECT_EQ(
        write_request(2, req::KlineInit{KlineInitMode::Fast, std::nullopt, Bytes{0x33}, std::nullopt}),
        R"({"id":2,"method":"KlineInit","params":{"init_mode":"fast","fast_init_data":null,"five_baud_address":[51],"cc_timeout_ms":null}})");
    // The backslash and the quotes in the path are escaped; the raw string shows the line exactly
    // as it is sent.
    EXPECT_EQ(
        write_request(3, req::OpenCan{"C:\\x \"y\".dll", CanOpenOptions{500000, std::nullopt, std::nullopt, false}}),
        R"({"id":3,"method":"OpenCan","params":{"dll_path":"C:\\x \"y\".dll","options":{"nominal_bitrate":500000,"data_bitrate":null,"device_name":null,"listen_only":false}}})");
    // The key is "arbId" here, the spelling the reader demands for batch messages, and 0x7E0 is
    // written as 2016.
    EXPECT_EQ(
        write_request(4, req::SendMessagesBatch{{BatchMessage{0x7E0, {2, 0x10, 3}, false}}}),
        R"({"id":4,"method":"SendMessagesBatch","params":{"messages":[{"arbId":2016,"data":[2,16,3],"extended":false}]}})");
    EXPECT_EQ(write_request(5, req::ReadMessages{25, 256, 64}),
              R"({"id":5,"method":"ReadMessages","params":{"timeout_ms":25,"batch_size":256,"max_drain_reads":64}})");
}

TEST(WriteRequest, EveryMethodRoundTrips) {
    auto samples = sample_requests();
    // The samples must be as many as there are methods, so a method added without a sample fails
    // here.
    ASSERT_EQ(samples.size(), kMethodCount);
    std::uint64_t id = 1;
    for (const auto& r : samples) {
        std::string line = write_request(id, r);
        // A line feed ends a request on the wire, so one inside the text would cut the request in
        // two.
        EXPECT_EQ(line.find('\n'), std::string::npos);
        auto back = parse_message(line);
        ASSERT_TRUE(back.has_value()) << line << ": " << back.error();
        EXPECT_EQ(back->id, id);
        EXPECT_EQ(back->request, r) << line;
        // The position in the variant is used as the index into the name table, so both must keep
        // the same order.
        EXPECT_EQ(method_name(back->request), kMethodNames[r.index()]);
        ++id;
    }
    // The largest id survives.
    auto big = parse_message(write_request(18446744073709551615ULL, req::Close{}));
    ASSERT_TRUE(big.has_value());
    // This is 2^64 - 1; on a way through a double it would be rounded and come back different.
    EXPECT_EQ(big->id, 18446744073709551615ULL);
}

TEST(RequestDebugText, NamesMethodAndParameters) {
    // A request without parameters is just its name, with no braces.
    EXPECT_EQ(request_debug_text(req::Close{}), "Close");
    // Strings are quoted and numbers are decimal whatever their form in the source, so 0x800 shows
    // as 2048.
    EXPECT_EQ(request_debug_text(req::Open{"/l.so", 5, 500000, 0x800}),
              "Open { dll_path: \"/l.so\", protocol_id: 5, baud_rate: 500000, connect_flags: 2048 }");
    // The field is called arb_id in this text although the JSON key of the same message is
    // "arbId".
    EXPECT_EQ(request_debug_text(req::SendMessagesBatch{{BatchMessage{1, {2, 3}, true}}}),
              "SendMessagesBatch { messages: [BatchMessage { arb_id: 1, data: [2, 3], extended: true }] }");
    // Optional values show as None or Some(...), which keeps an absent list apart from an empty
    // one.
    EXPECT_EQ(
        request_debug_text(req::KlineInit{KlineInitMode::Auto, std::nullopt, Bytes{0x33}, 300u}),
        "KlineInit { init_mode: Auto, fast_init_data: None, five_baud_address: Some([51]), cc_timeout_ms: Some(300) }");
}

}  // namespace
}  // namespace passrelay

namespace passrelay {
namespace {

// Mutated request lines (byte flips, cuts, insertions of JSON punctuation) never crash
// the reader, and every refusal carries its position. Deterministic, so it runs in CI;
// run the sanitizer build to make it a memory check as well.
TEST(ParseMessage, MutatedLinesGiveAMessageOrAPositionedError) {
    // Starting from valid lines of all the sample requests lets the edits reach deep into the
    // reader; purely random text would mostly fail at the first character.
    std::vector<std::string> seeds;
    std::uint64_t id = 1;
    for (const auto& r : sample_requests()) seeds.push_back(write_request(id++, r));
    // The output of this generator is fixed by the C++ standard. Taking remainders instead of
    // using a library distribution, whose results may differ between implementations, keeps the
    // lines the same everywhere.
    std::mt19937_64 rng(2024);
    const char punct[] = "{}[]\",:0-9.eE \\u";
    int accepted = 0;
    for (int i = 0; i < 30000; ++i) {
        std::string line = seeds[rng() % seeds.size()];
        int edits = 1 + static_cast<int>(rng() % 4);
        // One to four edits build on each other. A cut or an erase can leave nothing, and the
        // check for an empty line keeps the remainder below from dividing by zero.
        for (int e = 0; e < edits && !line.empty(); ++e) {
            std::size_t at = rng() % line.size();
            switch (rng() % 4) {
            case 0:
                // The conversion keeps the low eight bits, so any byte can appear, including zero
                // and bytes that are not valid UTF-8.
                line[at] = static_cast<char>(rng());
                break;
            case 1:
                // One to eight characters are removed; erase stops at the end of the line when
                // fewer are left.
                line.erase(at, 1 + rng() % 8);
                break;
            case 2:
                // sizeof counts the terminating zero of the array, and subtracting 1 keeps it from
                // being picked.
                line.insert(at, 1, punct[rng() % (sizeof punct - 1)]);
                break;
            case 3:
                // Cuts the line off at the chosen place, which may be 0 and then empties it.
                line.resize(at);
                break;
            }
        }
        auto r = parse_message(line);
        if (r) {
            ++accepted;
            // Whatever was accepted writes back to a line that reads the same.
            auto again = parse_message(write_request(r->id, r->request));
            ASSERT_TRUE(again.has_value()) << line;
            // Requests are compared, not texts: a damaged line may have odd spacing or extra keys
            // that writing it back does not keep.
            EXPECT_EQ(again->request, r->request) << line;
        } else {
            // Just the presence of a position is checked, since the exact text depends on the
            // damage.
            EXPECT_NE(r.error().find(" at line "), std::string::npos) << line << " -> " << r.error();
        }
    }
    // Guards the test itself: if no line were accepted, the comparison of requests would not have
    // run even once.
    EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace passrelay
