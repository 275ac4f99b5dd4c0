// Record decoding, the stream assembler and the delay table:
// the pure parts of the logger receiver.
#include <gtest/gtest.h>

#include <random>

#include "capture/logger_receiver.hpp"
#include "capture/logger_record.hpp"
#include "capture/reconnect.hpp"
#include "logger_sim.hpp"

namespace qv::capture {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace sim = qv::logger_sim;

// The result is 14 header bytes (timestamp 8, id 4, flags 1, length 1) followed by n copies of
// fill, so a test can check the payload by its length and one value.
Bytes record_bytes(std::uint64_t ts, std::uint32_t id, std::uint8_t flags, std::size_t n, std::uint8_t fill = 0xA5) {
    sim::Record r{ts, id, flags, Bytes(n, fill)};
    Bytes out;
    sim::append_record(out, r);
    return out;
}

TEST(DecodeLoggerRecord, Table) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::uint64_t ts;
        std::uint32_t id;
        bool extended, is_fd, brs, esi;
        std::size_t dlc;
    };
    // The decoder derives is_fd from flag bit 1 or from a length of 9 or more, and brs and esi
    // count only when is_fd holds. Flags 0x0C with 8 bytes therefore give false for all three,
    // while 0x0E with 64 bytes gives true for all three.
    const Case cases[] = {
        {"classic 8 bytes", record_bytes(1, 0x123, 0x00, 8), 1, 0x123, false, false, false, false, 8},
        {"empty payload", record_bytes(2, 0x7FF, 0x00, 0), 2, 0x7FF, false, false, false, false, 0},
        {"empty payload flagged FD", record_bytes(2, 0x10, 0x02, 0), 2, 0x10, false, true, false, false, 0},
        {"length 9 is FD", record_bytes(3, 0x1, 0x00, 9), 3, 0x1, false, true, false, false, 9},
        {"BRS/ESI ignored on classic", record_bytes(4, 0x2, 0x0C, 8), 4, 0x2, false, false, false, false, 8},
        {"BRS/ESI kept on FD", record_bytes(4, 0x2, 0x0E, 64), 4, 0x2, false, true, true, true, 64},
        {"length 200", record_bytes(5, 0x3, 0x00, 200), 5, 0x3, false, true, false, false, 200},
        {"length 255", record_bytes(5, 0x3, 0x00, 255), 5, 0x3, false, true, false, false, 255},
        {"id all ones unchanged", record_bytes(6, 0xFFFFFFFF, 0x00, 1), 6, 0xFFFFFFFF, false, false, false, false, 1},
        {"extended from bit 0 only", record_bytes(7, 0x7FF, 0x01, 2), 7, 0x7FF, true, false, false, false, 2},
        {"bits 4-7 ignored", record_bytes(8, 0x5, 0xF0, 3), 8, 0x5, false, false, false, false, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = decode_logger_record(c.bytes);
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->timestamp_us, c.ts);
        EXPECT_EQ(f->id, c.id);
        EXPECT_EQ(f->extended, c.extended);
        EXPECT_EQ(f->is_fd, c.is_fd);
        EXPECT_EQ(f->bitrate_switch, c.brs);
        EXPECT_EQ(f->error_state_indicator, c.esi);
        EXPECT_FALSE(f->is_kline);
        EXPECT_EQ(f->data.size(), c.dlc);
        EXPECT_EQ(f->data, Bytes(c.dlc, 0xA5));
    }
}

TEST(DecodeLoggerRecord, BigEndianFieldsAndIncompleteInput) {
    // The timestamp's 1 is in byte 6 of 0 to 7, so big-endian order gives 1 * 256 = 256. After the
    // id, 0x01 is the flags byte and 0x02 the length, which makes the record 16 of these 17 bytes.
    const Bytes ts256 = {0, 0, 0, 0, 0, 0, 1, 0, 0x12, 0x34, 0x56, 0x78, 0x01, 0x02, 0xAA, 0xBB, 0xEE};
    auto f = decode_logger_record(ts256);  // the trailing byte belongs to the next record
    ASSERT_TRUE(f);
    EXPECT_EQ(f->timestamp_us, 256u);
    EXPECT_EQ(f->id, 0x12345678u);
    EXPECT_EQ(f->data, (Bytes{0xAA, 0xBB}));

    // This record is complete at 15 bytes: a 14-byte header and one data byte.
    const Bytes full = record_bytes(1, 2, 0, 1);
    EXPECT_FALSE(decode_logger_record(std::span(full).first(13)));  // 13 bytes: no header yet
    EXPECT_FALSE(decode_logger_record(std::span(full).first(14)));  // header says 1 data byte
    EXPECT_TRUE(decode_logger_record(std::span(full).first(15)));
}

// Feeds `stream` to an assembler in reads of the given sizes; collects frames.
std::vector<core::CanFrame> assemble(const Bytes& stream, const std::function<std::size_t(std::size_t)>& next_read) {
    RecordAssembler a;
    core::FrameBatch batch;
    std::vector<core::CanFrame> frames;
    std::size_t off = 0;
    while (off < stream.size()) {
        // next_read must return at least 1, because off advances by n and a zero would keep the
        // loop running forever. The other two limits keep the copy inside the stream and within
        // one read buffer.
        std::size_t n = std::min({next_read(off), stream.size() - off, kReadBufferSize});
        auto space = a.read_space();
        std::copy_n(stream.begin() + static_cast<long>(off), n, space.begin());
        off += n;
        // consume calls back when the batch is full, even in the middle of a read. The frames have
        // to be copied out before clear, which makes room for the rest of that read.
        a.consume(n, batch, [&](std::uint64_t) {
            frames.insert(frames.end(), batch.frames().begin(), batch.frames().end());
            batch.clear();
        });
        // Whatever stays behind must be an unfinished record, so it is at least one byte shorter
        // than the largest record.
        EXPECT_LE(a.pending(), kLoggerMaxRecordSize - 1);
    }
    // The last batch is usually not full and then never reaches the callback, so its frames are
    // collected here.
    frames.insert(frames.end(), batch.frames().begin(), batch.frames().end());
    return frames;
}

// Works out the expected frame from the raw record by the decoder's rules: FD comes from the
// length or flag bit 1, and bits 2 and 3 are masked by it.
bool same_frame(const core::CanFrame& a, const sim::Record& r) {
    const bool fd = r.data.size() >= 9 || (r.flags & 2);
    return a.timestamp_us == r.timestamp_us && a.id == r.id && a.extended == ((r.flags & 1) != 0) && a.is_fd == fd &&
           a.bitrate_switch == (fd && (r.flags & 4)) && a.error_state_indicator == (fd && (r.flags & 8)) &&
           a.data == r.data;
}

TEST(RecordAssembler, ChunkBoundariesChangeNothing) {
    // Both seeds are fixed, so a failing run can be repeated with the same records and read sizes.
    sim::RecordGenerator gen({5, 3, 2}, 42);
    const auto records = gen.take(300);
    const Bytes stream = sim::encode_records(records);
    std::mt19937 rng(7);
    // Reads of 13 bytes are one short of a header, so no single read ever holds a whole one. The
    // random reads range from 1 to 700 bytes.
    const std::pair<const char*, std::function<std::size_t(std::size_t)>> splits[] = {
        {"one byte per read", [](std::size_t) { return std::size_t{1}; }},
        {"13 bytes per read", [](std::size_t) { return std::size_t{13}; }},
        {"full reads", [](std::size_t) { return kReadBufferSize; }},
        {"random reads", [&](std::size_t) { return std::size_t{1} + rng() % 700; }},
    };
    for (const auto& [name, split] : splits) {
        SCOPED_TRACE(name);
        auto frames = assemble(stream, split);
        // This has to be an ASSERT, since the loop below indexes frames by the record count.
        ASSERT_EQ(frames.size(), records.size());
        for (std::size_t i = 0; i < records.size(); ++i) ASSERT_TRUE(same_frame(frames[i], records[i])) << i;
    }
}

// The simulator's trace mode: a record file read back and repeated, each pass
// after the last with the trace's own gaps, through the receiver's decoder.
TEST(LoggerSimTrace, RepeatsTheFileShiftedInTime) {
    const std::vector<sim::Record> trace = {
        {5'000, 0x7E0, 0x00, {0x02, 0x10, 0x03}},
        {5'250, 0x7E8, 0x00, {0x06, 0x50, 0x03, 0x00, 0x32, 0x01, 0xF4}},
        {9'000, 0x18DA10F1, 0x01, {}},
    };
    const Bytes file = sim::encode_records(trace);
    auto parsed = sim::parse_records(file);
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_EQ(parsed->size(), trace.size());
    // The first pass moves 5,000 to 1,000 and keeps the trace's gaps of 250 and 3,750. Each
    // further pass starts 100 after the last record of the one before, so the second starts at
    // 5,100 and the third at 9,100 + 100 = 9,200. Seven records are two full passes and the first
    // record of a third.
    sim::RecordGenerator gen(*parsed, 1'000, 100);
    const auto records = gen.take(7);
    const std::uint64_t times[] = {1'000, 1'250, 5'000, 5'100, 5'350, 9'100, 9'200};
    auto frames = assemble(sim::encode_records(records), [](std::size_t) { return kReadBufferSize; });
    ASSERT_EQ(frames.size(), 7u);
    for (std::size_t i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        sim::Record want = trace[i % 3];
        want.timestamp_us = times[i];
        EXPECT_TRUE(same_frame(frames[i], want));
    }
    EXPECT_EQ(gen.produced(), 7u);

    // The file is 17 + 21 + 14 = 52 bytes, and its last record has no payload, so dropping one
    // byte cuts into that header. At 20 bytes the first record is whole and 3 bytes of the second
    // remain. Both are refused as a whole, without returning the complete records.
    Bytes cut = file;
    cut.pop_back();
    EXPECT_FALSE(sim::parse_records(cut));
    cut.resize(20);
    EXPECT_FALSE(sim::parse_records(cut));
}

TEST(RecordAssembler, FullBatchLeavesInTheMiddleOfARead) {
    // 21-byte records: the 4,096th ends at byte 86,016, in the middle of the
    // eleventh 8,192-byte read; the rest of that read stays behind.
    const Bytes rec = record_bytes(1, 1, 0, 7);
    RecordAssembler a;
    core::FrameBatch batch;
    std::vector<std::size_t> emitted;
    std::size_t reads = 0, total = 0;
    Bytes stream;
    for (int i = 0; i < 10000; ++i) stream.insert(stream.end(), rec.begin(), rec.end());
    std::size_t off = 0;
    while (off < stream.size()) {
        const std::size_t n = std::min(kReadBufferSize, stream.size() - off);
        std::copy_n(stream.begin() + static_cast<long>(off), n, a.read_space().begin());
        off += n;
        ++reads;
        const std::size_t before = emitted.size();
        // The callback also adds to total. That is well defined because the right side of += is
        // evaluated before the left operand is read. The sum of 10,000 below holds only if consume
        // returns just the frames not yet reported through the callback.
        total += a.consume(n, batch, [&](std::uint64_t decoded) {
            total += decoded;
            emitted.push_back(batch.size());
            batch.clear();
        });
        // True only right after the read that filled the first batch. That read ends at byte
        // 90,112, which is 4,096 bytes past the full batch, so 195 more frames are waiting and one
        // byte is pending.
        if (before == 0 && emitted.size() == 1) {
            EXPECT_FALSE(batch.empty()) << "frames after the 4,096th of the same read wait for the next batch";
        }
    }
    EXPECT_EQ(emitted, (std::vector<std::size_t>{4096, 4096}));
    // 10,000 - 2 * 4,096 = 1,808 frames are left in the unfilled batch.
    EXPECT_EQ(batch.size(), 1808u);
    EXPECT_EQ(total, 10000u);
}

TEST(Reconnect, DelayTable) {
    // The delay doubles on every second attempt, as 2^((a - 1) / 2) with integer division, and
    // stops at 60. Attempt 11 gives 2^5 = 32, and attempt 13 would give 64 and is cut to 60.
    const std::uint32_t expected[] = {1, 1, 2, 2, 4, 4, 8, 8, 16, 16, 32, 32, 60, 60, 60, 60};
    for (std::uint32_t a = 1; a <= 16; ++a) EXPECT_EQ(reconnect_delay_seconds(a), expected[a - 1]) << a;
    // By the same formula attempt 64 gives 2^31 and attempt 65 gives 2^32, which no longer fits 32
    // bits. The result must stay at 60 and not wrap to a short delay.
    EXPECT_EQ(reconnect_delay_seconds(64), 60u);
    EXPECT_EQ(reconnect_delay_seconds(65), 60u);
    EXPECT_EQ(reconnect_delay_seconds(UINT32_MAX), 60u);
    // The counter stays at its maximum, since wrapping to 0 would start the delays over.
    EXPECT_EQ(next_attempt(UINT32_MAX), UINT32_MAX);
    EXPECT_EQ(next_attempt(7), 8u);
}

TEST(Reconnect, StatusRecordKeysAndNulls) {
    // The comparison is by text, so key order counts, and an absent optional must appear as null
    // and not be left out.
    EXPECT_EQ(reconnect_status_json({ReconnectState::scheduled, 1, std::nullopt, 1000, std::nullopt}),
              R"({"state":"scheduled","attempt":1,"maxRetries":null,"delayMs":1000,"error":null})");
    EXPECT_EQ(reconnect_status_json({ReconnectState::failed, 3, std::nullopt, std::nullopt, "ERR_CONNECTION_TIMEOUT"}),
              R"({"state":"failed","attempt":3,"maxRetries":null,"delayMs":null,"error":"ERR_CONNECTION_TIMEOUT"})");
    EXPECT_EQ(reconnect_status_json({ReconnectState::restored, 4294967295u, std::nullopt, std::nullopt, std::nullopt}),
              R"({"state":"restored","attempt":4294967295,"maxRetries":null,"delayMs":null,"error":null})");
}

}  // namespace
}  // namespace qv::capture
