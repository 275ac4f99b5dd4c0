#include "shell/detail/event_queue.hpp"

#include <algorithm>

namespace qv::shell {

EventQueue::Delay EventQueue::interval() const {
    if (queued_urgent_ == 0 && queued_bytes_ < limits_.stream_bytes)
        return std::max(limits_.interval, limits_.stream_interval);
    return limits_.interval;
}

EventQueue::Delay EventQueue::wait_from(TimePoint now) const {
    if (!last_take_) return Delay::zero();
    const TimePoint due = *last_take_ + interval();
    return due > now ? Delay(due - now) : Delay::zero();
}

EventQueue::Drain EventQueue::plan(TimePoint now) {
    const Delay delay = wait_from(now);
    planned_ = now + delay;
    return Drain{delay, ++ticket_};
}

std::optional<EventQueue::Drain> EventQueue::push(PageEvent event, bool may_wait) {
    const std::size_t size = event.bytes();
    std::unique_lock lock(mutex_);
    if (may_wait)
        room_.wait(lock, [&] {
            return !hold_producers_ || queued_bytes_ == 0 || queued_bytes_ + size <= limits_.queue_bytes;
        });
    if (!event.stream) ++queued_urgent_;
    queue_.push_back(std::move(event));
    queued_bytes_ += size;
    if (waiting_for_page_) return std::nullopt;  // page_done plans the next drain
    // The event may shorten the interval (bytes past the threshold, or an
    // event that is not a frame batch): a drain planned for later is
    // replaced by an earlier one.
    const TimePoint now = clock_();
    if (planned_ && *planned_ <= now + wait_from(now)) return std::nullopt;
    return plan(now);
}

EventQueue::Take EventQueue::take(std::uint64_t ticket, const std::function<bool(const std::string&)>& wanted) {
    Take out;
    const TimePoint now = clock_();
    {
        std::lock_guard lock(mutex_);
        if (ticket != ticket_ || !planned_) return out;  // replaced by a later drain
        if (wait_from(now) > Delay::zero()) {
            // Too early (never by the shell's own timers): come back on time.
            out.again = plan(now);
            return out;
        }
        planned_.reset();
        // Only what is queued now: a producer faster than the page must not
        // keep the main loop in here.
        while (!queue_.empty() && in_page_ + out.bytes < limits_.in_page_bytes) {
            PageEvent event = std::move(queue_.front());
            queue_.pop_front();
            queued_bytes_ -= event.bytes();
            if (!event.stream) --queued_urgent_;
            if (!wanted(event.name)) {
                ++out.dropped;
                continue;
            }
            out.bytes += event.bytes();
            out.events.push_back(std::move(event));
        }
        if (!out.events.empty()) last_take_ = now;
        in_page_ += out.bytes;
        if (!queue_.empty()) {
            if (in_page_ >= limits_.in_page_bytes)
                waiting_for_page_ = true;  // page_done plans the next drain
            else
                out.again = plan(now);
        }
    }
    room_.notify_all();
    return out;
}

std::optional<EventQueue::Drain> EventQueue::page_done(std::uint64_t generation, std::size_t bytes) {
    if (generation != generation_) return std::nullopt;
    in_page_ -= std::min(bytes, in_page_);
    std::lock_guard lock(mutex_);
    if (!waiting_for_page_ || in_page_ >= limits_.in_page_bytes) return std::nullopt;
    waiting_for_page_ = false;
    return plan(clock_());
}

std::optional<EventQueue::Drain> EventQueue::page_reset() {
    ++generation_;
    in_page_ = 0;
    std::lock_guard lock(mutex_);
    if (!waiting_for_page_) return std::nullopt;
    waiting_for_page_ = false;
    return plan(clock_());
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
