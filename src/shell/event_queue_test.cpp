// The event queue's decisions on a clock of the test's own: what a take hands
// to the page, when the next take may happen, and how the page's bound and a
// new document hold and release takes.
#include "shell/detail/event_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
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

// The drain the queue asked for last: as the shell, the tests take with its
// ticket.
struct Drains {
    std::uint64_t ticket = 0;
    int asked = 0;
    std::optional<Delay> note(std::optional<EventQueue::Drain> drain) {
        if (!drain) return std::nullopt;
        ticket = drain->ticket;
        ++asked;
        return drain->delay;
    }
};

std::optional<Delay> again(const EventQueue::Take& take) {
    if (!take.again) return std::nullopt;
    return take.again->delay;
}

struct EventQueueTest : ::testing::Test {
    FakeClock clock;
    EventQueue queue{{.queue_bytes = 1 << 20, .in_page_bytes = 1000, .interval = kInterval}, clock.fn()};
    Drains drains;

    std::optional<Delay> push(std::string payload, std::string name = "e") {
        return drains.note(queue.push(PageEvent{std::move(name), std::move(payload)}, false));
    }
    EventQueue::Take take(const std::function<bool(const std::string&)>& wanted = everyone) {
        auto out = queue.take(drains.ticket, wanted);
        drains.note(out.again);
        return out;
    }
    std::optional<Delay> page_done(std::size_t bytes) {
        return drains.note(queue.page_done(queue.generation(), bytes));
    }
};

TEST_F(EventQueueTest, BurstGoesAtOnceInOneTakeInEmitOrder) {
    // The first event after quiet asks for a drain now; the rest of the burst
    // rides on it.
    EXPECT_EQ(push("1"), Delay::zero());
    for (std::string p : {"2", "3", "4"}) EXPECT_EQ(push(p), std::nullopt);
    auto taken = take();
    EXPECT_EQ(payloads(taken), (std::vector<std::string>{"1", "2", "3", "4"}));
    EXPECT_EQ(taken.bytes, 4u * 2u);
    EXPECT_EQ(again(taken), std::nullopt);
    EXPECT_EQ(queue.in_page_bytes(), 8u);
    EXPECT_EQ(queue.queued(), 0u);
}

TEST_F(EventQueueTest, StreamIsPacedToOneTakePerInterval) {
    push("1");
    ASSERT_EQ(take().events.size(), 1u);
    // Events keep coming: the next drain waits for the rest of the interval
    // and gathers everything that arrived meanwhile.
    clock.now += 5ms;
    EXPECT_EQ(push("2"), Delay(15ms));
    clock.now += 10ms;
    EXPECT_EQ(push("3"), std::nullopt);
    // Asked too early, a take hands nothing and names the time left.
    auto early = take();
    EXPECT_TRUE(early.events.empty());
    EXPECT_EQ(again(early), Delay(5ms));
    clock.now += 5ms;
    auto taken = take();
    EXPECT_EQ(payloads(taken), (std::vector<std::string>{"2", "3"}));
    // A lone event after a quiet interval goes at once again.
    clock.now += kInterval + 1ms;
    EXPECT_EQ(push("4"), Delay::zero());
}

TEST_F(EventQueueTest, EventsWithoutListenersAreLeftOut) {
    push("a", "frames");
    push("b", "unheard");
    push("c", "frames");
    auto taken = take([](const std::string& name) { return name == "frames"; });
    EXPECT_EQ(payloads(taken), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(taken.dropped, 1u);
    EXPECT_EQ(taken.bytes, 2 * std::string("frames").size() + 2);
    // Nothing was handed over: the next event is not held back.
    auto none = EventQueue({.interval = kInterval}, clock.fn());
    const auto first = none.push(PageEvent{"x", "1"}, false);
    ASSERT_TRUE(first);
    EXPECT_TRUE(none.take(first->ticket, [](const std::string&) { return false; }).events.empty());
    const auto second = none.push(PageEvent{"x", "2"}, false);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->delay, Delay::zero());
}

TEST_F(EventQueueTest, PageBoundHoldsTakesUntilThePageCatchesUp) {
    const std::string big(399, 'x');  // 400 bytes with its name
    for (int i = 0; i < 5; ++i) push(big + char('0' + i));
    // Takes go on while the page holds less than its bound, so the last one
    // may pass it.
    auto first = take();
    ASSERT_EQ(first.events.size(), 3u);
    EXPECT_EQ(first.events[2].payload.back(), '2');
    EXPECT_EQ(again(first), std::nullopt);  // waits for the page, not for a timer
    EXPECT_EQ(push("later"), std::nullopt);
    // Part of it has run: still above the bound.
    clock.now += 50ms;
    EXPECT_EQ(page_done(100), std::nullopt);
    // Below the bound, after the interval: drain now.
    EXPECT_EQ(page_done(first.bytes - 100), Delay::zero());
    EXPECT_EQ(queue.in_page_bytes(), 0u);
    auto rest = take();
    ASSERT_EQ(rest.events.size(), 3u);
    EXPECT_EQ(rest.events[0].payload.back(), '3');
    EXPECT_EQ(rest.events[2].payload, "later");
}

TEST_F(EventQueueTest, PageCatchingUpWithinTheIntervalStillWaitsForIt) {
    for (int i = 0; i < 4; ++i) push(std::string(500, 'x'));
    auto first = take();
    ASSERT_EQ(first.events.size(), 2u);
    clock.now += 5ms;
    EXPECT_EQ(page_done(first.bytes), Delay(15ms));
}

TEST_F(EventQueueTest, EventLargerThanTheBoundPassesAlone) {
    push(std::string(5000, 'x'));
    push("small");
    auto taken = take();
    ASSERT_EQ(taken.events.size(), 1u);
    EXPECT_EQ(taken.events[0].payload.size(), 5000u);
}

TEST_F(EventQueueTest, NewDocumentReleasesTakesAndIgnoresOldAnswers) {
    for (int i = 0; i < 4; ++i) push(std::string(500, 'x'));
    auto first = take();
    ASSERT_EQ(first.events.size(), 2u);
    const auto old = queue.generation();
    clock.now += kInterval;
    EXPECT_EQ(drains.note(queue.page_reset()), Delay::zero());
    EXPECT_EQ(queue.in_page_bytes(), 0u);
    auto rest = take();
    EXPECT_EQ(rest.events.size(), 2u);
    // The old document's answer arrives late: it must not free the new one's bytes.
    const auto held = queue.in_page_bytes();
    EXPECT_EQ(queue.page_done(old, first.bytes), std::nullopt);
    EXPECT_EQ(queue.in_page_bytes(), held);
    // Without a take waiting, a reset schedules nothing.
    EXPECT_EQ(queue.page_reset(), std::nullopt);
}

// The stream cadence: frame batches (`stream`) wait up to kStreamInterval
// while they hold fewer than kStreamBytes; more bytes, or any other event,
// bring the take forward to the short interval.
constexpr auto kStreamInterval = 100ms;
constexpr std::size_t kStreamBytes = 1000;

struct StreamCadenceTest : ::testing::Test {
    FakeClock clock;
    EventQueue::TimePoint start{};
    EventQueue queue{{.queue_bytes = 1 << 20,
                      .in_page_bytes = 1 << 20,
                      .interval = kInterval,
                      .stream_interval = kStreamInterval,
                      .stream_bytes = kStreamBytes},
                     clock.fn()};
    std::vector<std::uint64_t> tickets;  // every drain asked for, in turn
    EventQueue::TimePoint due{};         // when the last one runs

    void push(std::string payload, bool stream) {
        PageEvent e{stream ? "can-frame-batch" : "connection-status", std::move(payload)};
        e.stream = stream;
        if (auto drain = queue.push(std::move(e), false)) {
            tickets.push_back(drain->ticket);
            due = clock.now + drain->delay;
        }
    }
    // A stream is flowing: one batch went to the page at `start`, long after
    // anything before.
    void flowing() {
        clock.now += 1h;
        start = clock.now;
        push("0", true);
        ASSERT_EQ(tickets.size(), 1u);
        ASSERT_EQ(queue.take(tickets.back(), everyone).events.size(), 1u);
        tickets.clear();
    }
};

TEST_F(StreamCadenceTest, WhatWaitsDecidesWhenTheNextTakeGoes) {
    struct Push {
        std::chrono::milliseconds at;  // after the last take
        bool stream;
        std::size_t bytes;
    };
    const struct {
        const char* name;
        std::vector<Push> pushes;
        std::chrono::milliseconds due;  // of the take that hands them over
        std::size_t drains;             // asked for by the pushes
    } cases[] = {
        {"a small stream waits for the stream interval",
         {{10ms, true, 100}, {20ms, true, 100}, {30ms, true, 100}},
         kStreamInterval,
         1},
        {"a stream crossing the bytes brings the take forward to the short interval",
         {{10ms, true, 500}, {15ms, true, 500}},
         kInterval,
         2},
        {"bytes crossed after the short interval go at once", {{10ms, true, 100}, {60ms, true, 900}}, 60ms, 2},
        {"a status change behind a small stream brings the take forward",
         {{10ms, true, 100}, {12ms, false, 10}, {14ms, true, 100}},
         kInterval,
         2},
        {"a status change after the short interval goes at once", {{10ms, true, 100}, {40ms, false, 10}}, 40ms, 2},
        {"a lone status change after a quiet interval goes at once", {{25ms, false, 10}}, 25ms, 1},
        {"a frame batch after a quiet stream interval goes at once", {{150ms, true, 100}}, 150ms, 1},
        {"a frame batch within the stream interval waits for it", {{50ms, true, 100}}, kStreamInterval, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        queue.page_reset();  // the page has run everything
        flowing();
        std::vector<std::string> sent;
        for (const auto& p : c.pushes) {
            clock.now = start + p.at;
            sent.push_back(std::to_string(sent.size() + 1) + std::string(p.bytes - 1, 'x'));
            push(sent.back(), p.stream);
        }
        ASSERT_EQ(tickets.size(), c.drains);
        EXPECT_EQ(due, start + c.due);
        // A drain that was replaced by an earlier one takes nothing and asks
        // for nothing, whenever it runs.
        clock.now = start + kStreamInterval + 50ms;
        for (std::size_t i = 0; i + 1 < tickets.size(); ++i) {
            auto stale = queue.take(tickets[i], everyone);
            EXPECT_TRUE(stale.events.empty());
            EXPECT_FALSE(stale.again);
        }
        // The one that stands runs on time with everything, in order.
        clock.now = due;
        auto taken = queue.take(tickets.back(), everyone);
        EXPECT_FALSE(taken.again);
        std::vector<std::string> got;
        for (const auto& e : taken.events) got.push_back(e.payload);
        EXPECT_EQ(got, sent);
        EXPECT_EQ(queue.queued(), 0u);
        tickets.clear();
    }
}

TEST_F(StreamCadenceTest, BackAtTheStreamIntervalOnceTheBacklogIsTaken) {
    flowing();
    clock.now += 5ms;
    push(std::string(2000, 'x'), true);
    ASSERT_EQ(due, start + kInterval);
    clock.now = due;
    ASSERT_EQ(queue.take(tickets.back(), everyone).events.size(), 1u);
    // The backlog went with that take; the next small batch waits again.
    clock.now += 10ms;
    push("small", true);
    EXPECT_EQ(due, start + kInterval + kStreamInterval);
}

TEST_F(StreamCadenceTest, PageBoundHoldsTakesWhateverWaits) {
    EventQueue bounded({.queue_bytes = 1 << 20,
                        .in_page_bytes = 1000,
                        .interval = kInterval,
                        .stream_interval = kStreamInterval,
                        .stream_bytes = kStreamBytes},
                       clock.fn());
    PageEvent big{"can-frame-batch", std::string(1200, 'x')};
    big.stream = true;
    auto first = bounded.push(std::move(big), false);
    ASSERT_TRUE(first);
    ASSERT_EQ(bounded.take(first->ticket, everyone).bytes, 1200u + 15u);
    // The page holds its bound: the drain the next batch asks for hands
    // nothing over, and then nothing asks for a take, not even a status
    // change, until the page has run its share.
    clock.now += 30ms;
    PageEvent batch{"can-frame-batch", "small"};
    batch.stream = true;
    auto held = bounded.push(std::move(batch), false);
    ASSERT_TRUE(held);
    clock.now += held->delay;
    auto none = bounded.take(held->ticket, everyone);
    EXPECT_TRUE(none.events.empty());
    EXPECT_FALSE(none.again);
    EXPECT_EQ(bounded.push(PageEvent{"connection-status", "{}"}, false), std::nullopt);
    // Caught up: the status change waiting makes it the short interval,
    // which has passed.
    auto next = bounded.page_done(bounded.generation(), 1215);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->delay, Delay::zero());
    EXPECT_EQ(bounded.take(next->ticket, everyone).events.size(), 2u);
}

TEST(EventQueueProducers, WaitingProducerGoesOnOnceATakeMakesRoom) {
    EventQueue queue({.queue_bytes = 100, .in_page_bytes = 1 << 20, .interval = 0ms});
    queue.hold_producers(true);
    // The queue is full: this producer can only finish after a take.
    // As the shell does, every drain asked for is run; the producer's
    // arrives from its own thread.
    std::atomic<std::uint64_t> ticket = queue.push(PageEvent{"e", std::string(99, 'a')}, true)->ticket;
    std::thread producer([&] {
        if (auto drain = queue.push(PageEvent{"e", std::string(99, 'b')}, true)) ticket = drain->ticket;
    });
    std::vector<char> seen;
    while (seen.size() < 2) {
        auto taken = queue.take(ticket, everyone);
        if (taken.again) ticket = taken.again->ticket;
        for (const auto& e : taken.events) seen.push_back(e.payload[0]);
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
