/*
 * Checks the buffer that holds received CAN frames until a request drains them, and the parsing of
 * the environment settings that tune the worker. The buffer tests push frames with consecutive
 * ids, so the ids that come out of a drain show which frames were dropped and whether order was
 * kept. Drops are counted in the buffer and reported on stderr, which the tests capture around
 * pushes that overflow. The settings tests change the process environment, so their fixture
 * removes the variables again.
 */
#include "runtime/rx_buffer.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "protocol/response_writer.hpp"

namespace passrelay {
namespace {

// data_size counts four bytes more than the payload: msg(1, 64) carries 64 bytes of 0xFF and a
// data_size of 68.
CanMessage msg(std::uint32_t id, std::size_t bytes = 0) {
    CanMessage m;
    m.arb_id = id;
    m.raw_arb_id = id;
    m.data.assign(bytes, 0xFF);
    m.data_size = static_cast<std::uint32_t>(4 + bytes);
    return m;
}

// Ids run from first upwards, so msgs(4, 5) yields 4 to 8; a count of 0 yields an empty push.
std::vector<CanMessage> msgs(std::uint32_t first, std::uint32_t count) {
    std::vector<CanMessage> v;
    for (std::uint32_t i = 0; i < count; ++i) v.push_back(msg(first + i));
    return v;
}

std::vector<std::uint32_t> ids(const std::vector<CanMessage>& v) {
    std::vector<std::uint32_t> out;
    for (const auto& m : v) out.push_back(m.arb_id);
    return out;
}

TEST(RxFrameBuffer, KeepsTheNewestAndCountsDrops) {
    struct Case {
        const char* name;
        std::uint32_t capacity;
        std::vector<std::uint32_t> pushes;  // sizes of successive pushes
        std::vector<std::uint32_t> kept;    // ids left, oldest first
        std::uint64_t dropped;
        std::uint32_t high_water;
    } cases[] = {
        {"capacity 1", 1, {1, 1, 3}, {5}, 4, 1},
        {"push longer than capacity", 3, {5}, {3, 4, 5}, 2, 3},
        {"push longer than free room", 4, {2, 3}, {2, 3, 4, 5}, 1, 4},
        {"no overflow", 10, {3, 2}, {1, 2, 3, 4, 5}, 0, 5},
        {"empty push changes nothing", 4, {0}, {}, 0, 0},
        {"capacity 0 is 1", 0, {2}, {2}, 1, 1},
    };
    // Worked example for "push longer than free room": ids 1 and 2 go in, then 3, 4 and 5. Five
    // frames meet a capacity of 4, so id 1 is lost, dropped is 1 and the high-water mark is 4.
    for (const auto& c : cases) {
        auto b = make_rx_buffer(c.capacity, 16);
        std::uint32_t next = 1;
        testing::internal::CaptureStderr();
        for (std::uint32_t n : c.pushes) {
            rx_buffer_push(b, msgs(next, n));
            next += n;
        }
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(b.dropped, c.dropped) << c.name;
        EXPECT_EQ(b.high_water, c.high_water) << c.name;
        // The drain comes last because it empties the buffer; 1000 exceeds every capacity in the
        // table, so one call returns all that was kept.
        EXPECT_EQ(ids(rx_buffer_drain(b, 1000)), c.kept) << c.name;
    }
}

TEST(RxFrameBuffer, OverflowLogAtPowersOfTwo) {
    auto b = make_rx_buffer(1, 1);
    // Fills the single slot before the capture starts, so each of the nine pushes below drops
    // exactly one frame. The totals run from 1 to 9, and only 1, 2, 4 and 8 produce a line.
    rx_buffer_push(b, msg(0));
    testing::internal::CaptureStderr();
    for (std::uint32_t i = 1; i <= 9; ++i) rx_buffer_push(b, msg(i));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "[bridge-worker] RX buffer overflow; dropped 1 frame(s)\n"
              "[bridge-worker] RX buffer overflow; dropped 2 frame(s)\n"
              "[bridge-worker] RX buffer overflow; dropped 4 frame(s)\n"
              "[bridge-worker] RX buffer overflow; dropped 8 frame(s)\n");
}

TEST(RxFrameBuffer, DrainAndClear) {
    auto b = make_rx_buffer(10, 4);
    rx_buffer_push(b, msgs(1, 3));
    EXPECT_EQ(ids(rx_buffer_drain(b, 10)), (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(b.size(), 0u);
    rx_buffer_push(b, msgs(4, 5));
    // A drain takes from the front and leaves the rest: of 4 to 8 this takes 4 and 5, the next
    // takes 6, and 7 and 8 stay.
    EXPECT_EQ(ids(rx_buffer_drain(b, 2)), (std::vector<std::uint32_t>{4, 5}));
    EXPECT_EQ(ids(rx_buffer_drain(b, 1)), (std::vector<std::uint32_t>{6}));

    auto full = make_rx_buffer(2, 2);
    testing::internal::CaptureStderr();
    rx_buffer_push(full, msgs(1, 5));
    // Clearing removes the frames but not the statistics: five frames into two slots dropped
    // three, and that count must still be there for the summary.
    rx_buffer_clear(full);
    rx_buffer_log_summary(full);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(full.size(), 0u);
    EXPECT_EQ(full.dropped, 3u);
    EXPECT_EQ(full.high_water, 2u);
    // Searches instead of comparing the whole text, since the overflowing push above writes to the
    // same capture.
    EXPECT_NE(err.find("[bridge-worker] RX buffer dropped 3 frame(s); high-water mark 2 / 2\n"), std::string::npos);

    auto quiet = make_rx_buffer(2, 2);
    testing::internal::CaptureStderr();
    rx_buffer_log_summary(quiet);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A ReadMessages answer must fit the client's line limit: the drain stops at the byte
// budget and leaves the rest buffered, in order.
TEST(RxFrameBuffer, DrainStopsBeforeTheLineBudget) {
    auto b = make_rx_buffer(65536, 4096);
    for (std::uint32_t i = 0; i < 65536; ++i) rx_buffer_push(b, msg(i, 64));
    std::size_t total = 0;
    std::uint32_t next = 0;
    while (b.size() > 0) {
        // The count asked for is 65536, the whole buffer, so it is the byte budget that ends a
        // batch.
        auto batch = rx_buffer_drain(b, 256 * 256);
        // An empty batch would leave the size unchanged and the loop would not end, so this has to
        // stop the test.
        ASSERT_FALSE(batch.empty());
        // next is the number of frames drained so far, which is also the id due next; a lost,
        // repeated or reordered frame at a batch border shows here.
        EXPECT_EQ(batch.front().arb_id, next);
        next += static_cast<std::uint32_t>(batch.size());
        std::string line;
        // The largest 64-bit request id has 20 digits, the widest possible, so the line is
        // measured at its longest. The batch is moved away here, which is why its size is added to
        // next beforehand.
        append_response(line, 18446744073709551615ULL, ok_response(data::MessageList{std::move(batch)}));
        line.push_back('\n');
        EXPECT_LE(line.size(), kMessageListLineBudget);
        EXPECT_LT(line.size(), kClientLineLimit);
        total += 1;
    }
    EXPECT_EQ(next, 65536u);
    // More than one batch proves that the budget really split the backlog.
    EXPECT_GT(total, 1u);
    // A tiny budget still hands out one record per drain.
    rx_buffer_push(b, msgs(1, 2));
    EXPECT_EQ(rx_buffer_drain(b, 10, 1).size(), 1u);
}

TEST(RxFrameBuffer, HugeCapacityReservesOnlyFourThousand) {
    auto b = make_j2534_rx_buffer(4294967295u);
    EXPECT_EQ(b.capacity, 4294967295u);
    // More frames than the reservation in the test's name, so storage has to grow on demand while
    // the limit stays at the full 32-bit value.
    rx_buffer_push(b, msgs(1, 5000));
    EXPECT_EQ(b.size(), 5000u);
    EXPECT_EQ(b.dropped, 0u);
}

TEST(WorkerTuning, NumberSyntax) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> u32;
    } cases[] = {
        {"+42", 42},
        {"007", 7},
        {"0", 0},
        {" 42", std::nullopt},
        {"42 ", std::nullopt},
        {"-1", std::nullopt},
        {"4.5", std::nullopt},
        {"0x10", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"++1", std::nullopt},
        {"4294967295", 4294967295ULL},
        {"4294967296", std::nullopt},
    };
    // The second argument is an inclusive maximum: 4294967295 passes and 4294967296 gives no
    // value, not a clamped one.
    for (const auto& c : cases) EXPECT_EQ(parse_env_number(c.text, 0xFFFFFFFFu), c.u32) << "'" << c.text << "'";
    EXPECT_EQ(parse_env_number("4294967296", ~0ULL), 4294967296ULL);
    EXPECT_EQ(parse_env_number("18446744073709551615", ~0ULL), 18446744073709551615ULL);
    // One past the largest 64-bit value must be noticed as overflow; wrapping would turn it into
    // 0.
    EXPECT_EQ(parse_env_number("18446744073709551616", ~0ULL), std::nullopt);
}

class TuningEnv : public testing::Test {
protected:
    // The environment is shared by the whole process, so values left behind would reach later
    // tests. TearDown runs even when an assertion has failed.
    void TearDown() override {
        for (const char* n : kNames) ::unsetenv(n);
    }
    static constexpr const char* kNames[] = {"PASSRELAY_RX_CAPACITY", "PASSRELAY_POLL_INTERVAL_MS",
                                             "PASSRELAY_PUMP_BATCH_SIZE", "PASSRELAY_PUMP_MAX_DRAIN_READS"};
};

TEST_F(TuningEnv, DefaultsClampsAndSixtyFourBitPoll) {
    // Removes what the calling shell may have set, so that the defaults are what is read.
    for (const char* n : kNames) ::unsetenv(n);
    auto t = read_worker_tuning();
    EXPECT_EQ(t.rx_capacity, 65536u);
    EXPECT_EQ(t.poll_interval_ms, 2u);
    EXPECT_EQ(t.pump_batch_size, 256u);
    EXPECT_EQ(t.pump_max_drain_reads, 16u);

    ::setenv("PASSRELAY_RX_CAPACITY", "0", 1);
    ::setenv("PASSRELAY_POLL_INTERVAL_MS", "4294967296", 1);
    ::setenv("PASSRELAY_PUMP_BATCH_SIZE", "1000", 1);
    ::setenv("PASSRELAY_PUMP_MAX_DRAIN_READS", "0", 1);
    t = read_worker_tuning();
    EXPECT_EQ(t.rx_capacity, 1u);
    EXPECT_EQ(t.poll_interval_ms, 4294967296ULL);
    EXPECT_EQ(t.pump_batch_size, 256u);
    EXPECT_EQ(t.pump_max_drain_reads, 1u);

    ::setenv("PASSRELAY_RX_CAPACITY", "4294967296", 1);
    ::setenv("PASSRELAY_POLL_INTERVAL_MS", "0", 1);
    ::setenv("PASSRELAY_PUMP_BATCH_SIZE", "0", 1);
    ::setenv("PASSRELAY_PUMP_MAX_DRAIN_READS",
             "\xFF"
             "1",
             1);  // not UTF-8: absent
    // Out of 32-bit range counts as absent and gives the default 65536, whereas a 0 is raised to
    // 1. The bad bytes above are two literals because "\xFF1" would be read as a single hex
    // escape.
    t = read_worker_tuning();
    EXPECT_EQ(t.rx_capacity, 65536u);
    EXPECT_EQ(t.poll_interval_ms, 1u);
    EXPECT_EQ(t.pump_batch_size, 1u);
    EXPECT_EQ(t.pump_max_drain_reads, 16u);
    EXPECT_EQ(read_env_u32("PASSRELAY_PUMP_MAX_DRAIN_READS"), std::nullopt);
}

}  // namespace
}  // namespace passrelay
