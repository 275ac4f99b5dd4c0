// One-sender, one-receiver FIFO channels between the control thread and a worker.
//
//   auto [tx, rx] = make_channel<T>(capacity);   // capacity 0: unbounded
//   tx.send(v)      -> ok, or the value handed back when the receiver is gone (never waits
//                      on an unbounded channel; a full bounded channel waits for room)
//   rx.recv()       -> the next value, or Disconnected once the sender is gone and empty
//   rx.recv_for(ms) -> also Timeout; huge time-outs saturate instead of overflowing
// Destroying (or moving from and destroying) an end releases it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

namespace passrelay {

enum class RecvError { Timeout, Disconnected };

namespace detail {
template <class T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable readable;
    std::condition_variable writable;
    std::deque<T> queue;
    std::size_t capacity = 0;
    bool sender_alive = true;
    bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
    Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
    Sender& operator=(Sender&& o) noexcept {
        if (this != &o) {
            release();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { release(); }

    // Fails at once, handing the value back, when the receiver has been released.
    std::expected<void, T> send(T value) {
        if (!state_) return std::unexpected(std::move(value));
        std::unique_lock lock(state_->mutex);
        if (state_->capacity != 0) {
            state_->writable.wait(lock,
                                  [&] { return !state_->receiver_alive || state_->queue.size() < state_->capacity; });
        }
        if (!state_->receiver_alive) return std::unexpected(std::move(value));
        state_->queue.push_back(std::move(value));
        lock.unlock();
        state_->readable.notify_one();
        return {};
    }

    bool valid() const { return state_ != nullptr; }

    void release() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->sender_alive = false;
        }
        state_->readable.notify_all();
        state_.reset();
    }

private:
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
    Receiver(Receiver&& o) noexcept : state_(std::move(o.state_)) {}
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            release();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    std::expected<T, RecvError> recv() {
        if (!state_) return std::unexpected(RecvError::Disconnected);
        std::unique_lock lock(state_->mutex);
        state_->readable.wait(lock, [&] { return !state_->queue.empty() || !state_->sender_alive; });
        return take(lock);
    }

    std::expected<T, RecvError> recv_for(std::chrono::milliseconds timeout) {
        if (!state_) return std::unexpected(RecvError::Disconnected);
        // Saturate: a deadline far beyond any run of the program is "no deadline".
        constexpr auto kMax = std::chrono::milliseconds(std::chrono::hours(24 * 365 * 100));
        if (timeout > kMax || timeout < std::chrono::milliseconds::zero()) timeout = kMax;
        std::unique_lock lock(state_->mutex);
        bool ready =
            state_->readable.wait_for(lock, timeout, [&] { return !state_->queue.empty() || !state_->sender_alive; });
        if (!ready) return std::unexpected(RecvError::Timeout);
        return take(lock);
    }
    std::expected<T, RecvError> recv_for_ms(std::uint64_t ms) {
        constexpr std::uint64_t kCap = 1ULL << 42;  // ~139 years
        return recv_for(std::chrono::milliseconds(static_cast<std::int64_t>(ms > kCap ? kCap : ms)));
    }

    bool valid() const { return state_ != nullptr; }

    void release() {
        if (!state_) return;
        std::deque<T> dropped;  // destroyed outside the lock
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            dropped.swap(state_->queue);
        }
        state_->writable.notify_all();
        state_.reset();
    }

private:
    std::expected<T, RecvError> take(std::unique_lock<std::mutex>& lock) {
        if (state_->queue.empty()) return std::unexpected(RecvError::Disconnected);
        T v = std::move(state_->queue.front());
        state_->queue.pop_front();
        lock.unlock();
        state_->writable.notify_one();
        return v;
    }
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity = 0) {
    auto s = std::make_shared<detail::ChannelState<T>>();
    s->capacity = capacity;
    return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace passrelay
