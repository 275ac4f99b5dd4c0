// The event queue's decisions on a clock of the test's own: what a take hands
// to the page, when the next take may happen, and how the page's bound and a
// new document hold and release takes.
#include "shell/detail/event_queue.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace qv::shell {
namespace {

using namespace std::chrono_literals;
using Delay = EventQueue::Delay;

constexpr auto kInterval = 20ms;

struct FakeClock {
    EventQueue::TimePoint now{std::chrono::hours(1)};
    EventQueue::Clock fn() {
        return [this] { return now; };
    }
};

bool everyone(const std::string&) { return true; }

std::vector<std::string> payloads(const EventQueue::Take& take) {
    std::vector<std::string> out;
    for (const auto& e : take.events) out.push_back(e.payload);
    return out;
}

struct EventQueueTest : ::testing::Test {
    FakeClock clock;
    EventQueue queue{{.queue_bytes = 1 << 20, .in_page_bytes = 1000, .interval = kInterval}, clock.fn()};

    std::optional<Delay> push(std::string payload, std::string name = "e") {
        return queue.push(PageEvent{std::move(name), std::move(payload)}, false);
    }
};

TEST_F(EventQueueTest, BurstGoesAtOnceInOneTakeInEmitOrder) {
    // The first event after quiet asks for a drain now; the rest of the burst
    // rides on it.
    EXPECT_EQ(push("1"), Delay::zero());
    for (std::string p : {"2", "3", "4"}) EXPECT_EQ(push(p), std::nullopt);
    auto take = queue.take(everyone);
    EXPECT_EQ(payloads(take), (std::vector<std::string>{"1", "2", "3", "4"}));
    EXPECT_EQ(take.bytes, 4u * 2u);
    EXPECT_EQ(take.again, std::nullopt);
    EXPECT_EQ(queue.in_page_bytes(), 8u);
    EXPECT_EQ(queue.queued(), 0u);
}

TEST_F(EventQueueTest, StreamIsPacedToOneTakePerInterval) {
    push("1");
    ASSERT_EQ(queue.take(everyone).events.size(), 1u);
    // Events keep coming: the next drain waits for the rest of the interval
    // and gathers everything that arrived meanwhile.
    clock.now += 5ms;
    EXPECT_EQ(push("2"), Delay(15ms));
    clock.now += 10ms;
    EXPECT_EQ(push("3"), std::nullopt);
    // Asked too early, a take hands nothing and names the time left.
    auto early = queue.take(everyone);
    EXPECT_TRUE(early.events.empty());
    EXPECT_EQ(early.again, Delay(5ms));
    clock.now += 5ms;
    auto take = queue.take(everyone);
    EXPECT_EQ(payloads(take), (std::vector<std::string>{"2", "3"}));
    // A lone event after a quiet interval goes at once again.
    clock.now += kInterval + 1ms;
    EXPECT_EQ(push("4"), Delay::zero());
}

TEST_F(EventQueueTest, EventsWithoutListenersAreLeftOut) {
    push("a", "frames");
    push("b", "unheard");
    push("c", "frames");
    auto take = queue.take([](const std::string& name) { return name == "frames"; });
    EXPECT_EQ(payloads(take), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(take.dropped, 1u);
    EXPECT_EQ(take.bytes, 2 * std::string("frames").size() + 2);
    // Nothing was handed over: the next event is not held back.
    auto none = EventQueue({.interval = kInterval}, clock.fn());
    none.push(PageEvent{"x", "1"}, false);
    EXPECT_TRUE(none.take([](const std::string&) { return false; }).events.empty());
    EXPECT_EQ(none.push(PageEvent{"x", "2"}, false), Delay::zero());
}

TEST_F(EventQueueTest, PageBoundHoldsTakesUntilThePageCatchesUp) {
    const std::string big(399, 'x');  // 400 bytes with its name
    for (int i = 0; i < 5; ++i) push(big + char('0' + i));
    // Takes go on while the page holds less than its bound, so the last one
    // may pass it.
    auto first = queue.take(everyone);
    ASSERT_EQ(first.events.size(), 3u);
    EXPECT_EQ(first.events[2].payload.back(), '2');
    EXPECT_EQ(first.again, std::nullopt);  // waits for the page, not for a timer
    EXPECT_EQ(push("later"), std::nullopt);
    // Part of it has run: still above the bound.
    clock.now += 50ms;
    EXPECT_EQ(queue.page_done(queue.generation(), 100), std::nullopt);
    // Below the bound, after the interval: drain now.
    EXPECT_EQ(queue.page_done(queue.generation(), first.bytes - 100), Delay::zero());
    EXPECT_EQ(queue.in_page_bytes(), 0u);
    auto rest = queue.take(everyone);
    ASSERT_EQ(rest.events.size(), 3u);
    EXPECT_EQ(rest.events[0].payload.back(), '3');
    EXPECT_EQ(rest.events[2].payload, "later");
}

TEST_F(EventQueueTest, PageCatchingUpWithinTheIntervalStillWaitsForIt) {
    for (int i = 0; i < 4; ++i) push(std::string(500, 'x'));
    auto first = queue.take(everyone);
    ASSERT_EQ(first.events.size(), 2u);
    clock.now += 5ms;
    EXPECT_EQ(queue.page_done(queue.generation(), first.bytes), Delay(15ms));
}

TEST_F(EventQueueTest, EventLargerThanTheBoundPassesAlone) {
    push(std::string(5000, 'x'));
    push("small");
    auto take = queue.take(everyone);
    ASSERT_EQ(take.events.size(), 1u);
    EXPECT_EQ(take.events[0].payload.size(), 5000u);
}

TEST_F(EventQueueTest, NewDocumentReleasesTakesAndIgnoresOldAnswers) {
    for (int i = 0; i < 4; ++i) push(std::string(500, 'x'));
    auto first = queue.take(everyone);
    ASSERT_EQ(first.events.size(), 2u);
    const auto old = queue.generation();
    clock.now += kInterval;
    EXPECT_EQ(queue.page_reset(), Delay::zero());
    EXPECT_EQ(queue.in_page_bytes(), 0u);
    auto rest = queue.take(everyone);
    EXPECT_EQ(rest.events.size(), 2u);
    // The old document's answer arrives late: it must not free the new one's bytes.
    const auto held = queue.in_page_bytes();
    EXPECT_EQ(queue.page_done(old, first.bytes), std::nullopt);
    EXPECT_EQ(queue.in_page_bytes(), held);
    // Without a take waiting, a reset schedules nothing.
    EXPECT_EQ(queue.page_reset(), std::nullopt);
}

TEST(EventQueueProducers, WaitingProducerGoesOnOnceATakeMakesRoom) {
    EventQueue queue({.queue_bytes = 100, .in_page_bytes = 1 << 20, .interval = 0ms});
    queue.hold_producers(true);
    queue.push(PageEvent{"e", std::string(99, 'a')}, true);
    // The queue is full: this producer can only finish after a take.
    std::thread producer([&] { queue.push(PageEvent{"e", std::string(99, 'b')}, true); });
    std::vector<char> seen;
    while (seen.size() < 2) {
        for (const auto& e : queue.take(everyone).events) seen.push_back(e.payload[0]);
        std::this_thread::yield();
    }
    producer.join();
    EXPECT_EQ(seen, (std::vector<char>{'a', 'b'}));
}

TEST(EventQueueProducers, ReleasedWhenNothingWillEmptyTheQueue) {
    EventQueue queue({.queue_bytes = 100, .in_page_bytes = 1 << 20, .interval = 0ms});
    queue.hold_producers(true);
    queue.push(PageEvent{"e", std::string(99, 'a')}, true);
    std::thread producer([&] { queue.push(PageEvent{"e", std::string(99, 'b')}, true); });
    queue.hold_producers(false);
    producer.join();
    EXPECT_EQ(queue.queued(), 2u);
}

}  // namespace
}  // namespace qv::shell
