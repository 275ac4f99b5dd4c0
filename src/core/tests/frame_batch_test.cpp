// The batching every live source shares: the timers count from the last
// batch sent, and a batch leaves through `emit_frames` only.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/frame_batch.hpp"

namespace qv::core {
namespace {

TEST(BatchTimers, CountFromTheLastBatchSent) {
    using namespace std::chrono_literals;
    // All times are offsets from this point and are passed in, so the test never sleeps and the
    // limits are exact.
    const SteadyTime t0{};
    BatchTimers timers(t0);
    FrameBatch batch;
    EXPECT_FALSE(timers.batch_due(batch, t0 + 1s)) << "an empty batch is never due";
    batch.next_slot();
    // Only commit makes the slot count; until then the batch is still empty.
    batch.commit();
    EXPECT_TRUE(timers.batch_due(batch, t0 + 1s)) << "a quiet spell does not delay the first frame after it";
    EXPECT_FALSE(timers.batch_due(batch, t0 + 32ms));
    EXPECT_TRUE(timers.batch_due(batch, t0 + 33ms));
    // Moves the batch limit to 40 + 33 = 73 ms but leaves the status timer alone, which is still
    // due 500 ms after t0.
    timers.batch_sent(t0 + 40ms);
    EXPECT_FALSE(timers.batch_due(batch, t0 + 72ms));
    EXPECT_TRUE(timers.batch_due(batch, t0 + 73ms));
    EXPECT_FALSE(timers.status_due(t0 + 499ms));
    EXPECT_TRUE(timers.status_due(t0 + 500ms));
    timers.status_sent(t0 + 510ms);
    // Counted from 510 ms, the next status is due at 1010 ms, so 1009 is one too early.
    EXPECT_FALSE(timers.status_due(t0 + 1009ms));
}

// Keeps what reached it and by which door.
class DoorSink final : public EventSink {
public:
    void emit(std::string_view event, std::string) override { texts.emplace_back(event); }
    void emit_frames(std::string_view event, std::span<const CanFrame> frames) override {
        names.emplace_back(event);
        // Copied, because the span views the batch's own slots and emit_batch empties the batch
        // afterwards.
        batches.emplace_back(frames.begin(), frames.end());
    }
    std::vector<std::string> texts, names;
    std::vector<std::vector<CanFrame>> batches;
};

TEST(FrameBatch, LeavesAsFramesOnlyWhenItHoldsAnyAndIsEmptiedAfter) {
    DoorSink sink;
    FrameBatch batch;
    emit_batch(sink, batch);
    EXPECT_TRUE(sink.names.empty()) << "an empty batch is never sent";

    CanFrame& first = batch.next_slot();
    first.id = 0x123;
    first.data = {1, 2};
    batch.commit();
    // A slot that is not committed (a refused message) is handed out again.
    batch.next_slot().id = 0x7FF;
    CanFrame& second = batch.next_slot();
    // The old id is still there: next_slot does not reset a slot, so whoever fills it must set
    // each field that matters.
    EXPECT_EQ(second.id, 0x7FFu);
    second.id = 0x18DAF110;
    second.extended = true;
    batch.commit();
    emit_batch(sink, batch);

    EXPECT_TRUE(sink.texts.empty()) << "frames never go as text through emit";
    ASSERT_EQ(sink.names, std::vector<std::string>{"can-frame-batch"});
    ASSERT_EQ(sink.batches[0].size(), 2u);
    EXPECT_EQ(sink.batches[0][0].id, 0x123u);
    EXPECT_EQ(sink.batches[0][0].data, (std::vector<std::uint8_t>{1, 2}));
    EXPECT_EQ(sink.batches[0][1].id, 0x18DAF110u);
    EXPECT_TRUE(batch.empty());
    emit_batch(sink, batch);
    EXPECT_EQ(sink.batches.size(), 1u);
}

TEST(FrameBatch, IsFullAtTheBatchSizeWithoutGrowing) {
    FrameBatch batch;
    // Address of the first slot. If filling up to kBatchMaxFrames made the storage grow, data()
    // would differ at the end and references from next_slot would dangle.
    const CanFrame* room = nullptr;
    for (std::size_t i = 0; i < kBatchMaxFrames; ++i) {
        EXPECT_FALSE(batch.full());
        CanFrame& f = batch.next_slot();
        if (i == 0) room = &f;
        batch.commit();
    }
    EXPECT_TRUE(batch.full());
    EXPECT_EQ(batch.frames().data(), room) << "filling a batch never moves its slots";
}

}  // namespace
}  // namespace qv::core
