#include "shell/detail/event_queue.hpp"

#include <algorithm>

namespace qv::shell {

EventQueue::Delay EventQueue::wait_from(TimePoint now) const {
    if (!last_take_) return Delay::zero();
    const TimePoint due = *last_take_ + limits_.interval;
    return due > now ? Delay(due - now) : Delay::zero();
}

std::optional<EventQueue::Delay> EventQueue::push(PageEvent event, bool may_wait) {
    const std::size_t size = event.bytes();
    std::unique_lock lock(mutex_);
    if (may_wait)
        room_.wait(lock, [&] {
            return !hold_producers_ || queued_bytes_ == 0 || queued_bytes_ + size <= limits_.queue_bytes;
        });
    queue_.push_back(std::move(event));
    queued_bytes_ += size;
    if (scheduled_) return std::nullopt;
    scheduled_ = true;
    return wait_from(clock_());
}

EventQueue::Take EventQueue::take(const std::function<bool(const std::string&)>& wanted) {
    Take out;
    const TimePoint now = clock_();
    {
        std::lock_guard lock(mutex_);
        if (const Delay early = wait_from(now); early > Delay::zero()) {
            // Too early (never by the shell's own timers): come back on time.
            out.again = early;
            return out;
        }
        // Only what is queued now: a producer faster than the page must not
        // keep the main loop in here.
        while (!queue_.empty() && in_page_ + out.bytes < limits_.in_page_bytes) {
            PageEvent event = std::move(queue_.front());
            queue_.pop_front();
            queued_bytes_ -= event.bytes();
            if (!wanted(event.name)) {
                ++out.dropped;
                continue;
            }
            out.bytes += event.bytes();
            out.events.push_back(std::move(event));
        }
        if (!out.events.empty()) last_take_ = now;
        in_page_ += out.bytes;
        if (queue_.empty()) {
            scheduled_ = false;
        } else if (in_page_ >= limits_.in_page_bytes) {
            waiting_for_page_ = true;  // page_done schedules the next take
        } else {
            out.again = limits_.interval;
        }
    }
    room_.notify_all();
    return out;
}

std::optional<EventQueue::Delay> EventQueue::page_done(std::uint64_t generation, std::size_t bytes) {
    if (generation != generation_) return std::nullopt;
    in_page_ -= std::min(bytes, in_page_);
    if (!waiting_for_page_ || in_page_ >= limits_.in_page_bytes) return std::nullopt;
    waiting_for_page_ = false;
    std::lock_guard lock(mutex_);
    return wait_from(clock_());
}

std::optional<EventQueue::Delay> EventQueue::page_reset() {
    ++generation_;
    in_page_ = 0;
    if (!waiting_for_page_) return std::nullopt;
    waiting_for_page_ = false;
    std::lock_guard lock(mutex_);
    return wait_from(clock_());
}

void EventQueue::hold_producers(bool on) {
    {
        std::lock_guard lock(mutex_);
        hold_producers_ = on;
    }
    room_.notify_all();
}

std::size_t EventQueue::queued() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

}  // namespace qv::shell
