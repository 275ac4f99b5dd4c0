// The owned byte list of one received message. A bridge moves millions of
// messages a second, nearly all of them 8 (classic CAN) or at most 64 (CAN FD)
// bytes long: those are held in place, so that converting, buffering, writing
// and reading a message allocates nothing. Longer messages (K-Line, ISO 15765)
// keep their bytes on the heap.
//
// Invariant: size() <= kInline means the bytes are in `inline_`, otherwise
// they are all of `heap_`.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <type_traits>
#include <vector>

namespace passrelay {

// Stores a byte list either in a fixed array or in a vector, and uses size_ alone to tell which
// one is live. Every access goes through data(), which makes that choice, so operations that
// change the length move the bytes across the 64-byte boundary when needed and set size_ to match.
// Constructors and assignments lead to assign() or take(), except that a long vector passed as an
// rvalue is adopted whole. Pointers and iterators are plain addresses and must not be kept across
// a change of length or a move.
class MessageBytes {
public:
    using value_type = std::uint8_t;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using reference = std::uint8_t&;
    using const_reference = const std::uint8_t&;
    using pointer = std::uint8_t*;
    using const_pointer = const std::uint8_t*;
    using iterator = std::uint8_t*;
    using const_iterator = const std::uint8_t*;

    static constexpr std::size_t kInline = 64;

    MessageBytes() = default;
    MessageBytes(std::initializer_list<std::uint8_t> l) { assign(l.begin(), l.end()); }
    MessageBytes(std::size_t n, std::uint8_t v) { assign(n, v); }
    template <std::input_iterator It>
    MessageBytes(It first, It last) {
        assign(first, last);
    }
    // From the protocol's general byte list (requests, tests).
    MessageBytes(const std::vector<std::uint8_t>& v) {
        assign(v.begin(), v.end());
    }                                              // NOLINT(google-explicit-constructor)
    MessageBytes(std::vector<std::uint8_t>&& v) {  // NOLINT(google-explicit-constructor)
        // A long vector hands over its allocation without copying. A short one must be copied,
        // since 64 bytes or fewer have to sit in inline_.
        if (v.size() > kInline) {
            heap_ = std::move(v);
            size_ = heap_.size();
        } else {
            assign(v.begin(), v.end());
        }
    }

    MessageBytes(const MessageBytes& o) { assign(o.begin(), o.end()); }
    MessageBytes(MessageBytes&& o) noexcept { take(o); }
    MessageBytes& operator=(const MessageBytes& o) {
        if (this != &o) assign(o.begin(), o.end());
        return *this;
    }
    MessageBytes& operator=(MessageBytes&& o) noexcept {
        // Without this test a self-move would end with size_ set to 0 and the bytes lost.
        if (this != &o) take(o);
        return *this;
    }
    MessageBytes& operator=(std::initializer_list<std::uint8_t> l) {
        assign(l.begin(), l.end());
        return *this;
    }

    std::uint8_t* data() { return size_ <= kInline ? inline_ : heap_.data(); }
    const std::uint8_t* data() const { return size_ <= kInline ? inline_ : heap_.data(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    iterator begin() { return data(); }
    iterator end() { return data() + size_; }
    const_iterator begin() const { return data(); }
    const_iterator end() const { return data() + size_; }
    const_iterator cbegin() const { return begin(); }
    const_iterator cend() const { return end(); }
    std::uint8_t& operator[](std::size_t i) { return data()[i]; }
    const std::uint8_t& operator[](std::size_t i) const { return data()[i]; }
    std::uint8_t& front() { return data()[0]; }
    const std::uint8_t& front() const { return data()[0]; }
    // Needs a non-empty list: with size_ 0 the index would wrap around to the largest size_t.
    std::uint8_t& back() { return data()[size_ - 1]; }
    const std::uint8_t& back() const { return data()[size_ - 1]; }

    void clear() {
        size_ = 0;
        // The vector keeps its capacity, so a reused object can take another long message without
        // a new allocation.
        heap_.clear();
    }
    void reserve(std::size_t n) {
        // Up to 64 bytes there is nothing to reserve, because the array is already there.
        if (n > kInline) heap_.reserve(n);
    }

    void assign(const std::uint8_t* first, const std::uint8_t* last) {
        const auto n = static_cast<std::size_t>(last - first);
        if (n <= kInline) {
            // memmove allows the source to overlap inline_. The copy comes before heap_.clear(),
            // so a short source range inside heap_ is still readable here.
            if (n) std::memmove(inline_, first, n);
            heap_.clear();
        } else {
            // The vector must not be assigned from a range of its own elements, so a long source
            // has to lie outside heap_.
            heap_.assign(first, last);
        }
        size_ = n;
    }
    template <std::input_iterator It>
    void assign(It first, It last) {
        // One-byte integers in contiguous memory are copied as a block through the pointer
        // overload. Other sources go in one at a time, each value cut to its low 8 bits: 0x1FF is
        // stored as 0xFF.
        if constexpr (std::contiguous_iterator<It> && sizeof(std::iter_value_t<It>) == 1 &&
                      std::is_integral_v<std::iter_value_t<It>>) {
            const auto* p = reinterpret_cast<const std::uint8_t*>(std::to_address(first));
            assign(p, p + (last - first));
        } else {
            clear();
            for (; first != last; ++first) push_back(static_cast<std::uint8_t>(*first));
        }
    }
    void assign(std::size_t n, std::uint8_t v) {
        // resize() fills just the bytes beyond the current size, so the list is emptied first to
        // make all n of them equal v.
        clear();
        resize(n, v);
    }
    void assign(std::initializer_list<std::uint8_t> l) { assign(l.begin(), l.end()); }

    void resize(std::size_t n, std::uint8_t v = 0) {
        if (n <= kInline) {
            // size_ still holds the old length here and tells where the bytes are. Shrinking from
            // 100 to 10 copies the first ten out of heap_ before it is cleared.
            if (size_ > kInline)
                std::memcpy(inline_, heap_.data(), n);  // back in place
            else if (n > size_)
                std::memset(inline_ + size_, v, n - size_);
            heap_.clear();
        } else {
            // Growing from 60 to 70 first moves the 60 bytes to the vector, which then adds ten
            // copies of v.
            if (size_ <= kInline) heap_.assign(inline_, inline_ + size_);
            heap_.resize(n, v);
        }
        size_ = n;
    }
    void push_back(std::uint8_t b) {
        if (size_ < kInline) {
            inline_[size_++] = b;
            return;
        }
        // The 65th byte triggers the move to the vector. Reserving 128 up front avoids
        // reallocation while the next bytes are added.
        if (size_ == kInline) {
            heap_.reserve(2 * kInline);
            heap_.assign(inline_, inline_ + kInline);
        }
        heap_.push_back(b);
        ++size_;
    }
    void append(const std::uint8_t* first, const std::uint8_t* last) {
        const auto n = static_cast<std::size_t>(last - first);
        // The combined length decides: 60 + 8 = 68 moves the old 60 bytes to the vector before the
        // new ones follow. If the list is already long, the range must not come from heap_ itself.
        if (size_ + n <= kInline) {
            if (n) std::memcpy(inline_ + size_, first, n);
        } else {
            if (size_ <= kInline) {
                heap_.reserve(size_ + n);
                heap_.assign(inline_, inline_ + size_);
            }
            heap_.insert(heap_.end(), first, last);
        }
        size_ += n;
    }
    template <std::input_iterator It>
    iterator insert(const_iterator pos, It first, It last) {
        // Kept as an index, since growing the list can invalidate pos.
        const auto at = static_cast<std::size_t>(pos - begin());
        if (at == size_) {
            if constexpr (std::is_same_v<It, const std::uint8_t*> || std::is_same_v<It, std::uint8_t*>)
                append(first, last);
            else
                for (; first != last; ++first) push_back(static_cast<std::uint8_t>(*first));
        } else {
            // Inserting in the middle builds the whole result in a temporary vector, and the
            // vector constructor then picks the storage for the new length.
            std::vector<std::uint8_t> all(begin(), end());
            all.insert(all.begin() + static_cast<std::ptrdiff_t>(at), first, last);
            *this = MessageBytes(std::move(all));
        }
        return begin() + at;
    }

    friend bool operator==(const MessageBytes& a, const MessageBytes& b) {
        // The size test keeps memcmp from being called with the null pointer an empty vector may
        // return.
        return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data(), b.data(), a.size_) == 0);
    }
    friend bool operator==(const MessageBytes& a, const std::vector<std::uint8_t>& b) {
        return a.size_ == b.size() && (a.size_ == 0 || std::memcmp(a.data(), b.data(), a.size_) == 0);
    }
    // Pointers do not convert to bytes, so the braces select the vector's range constructor and
    // not its initializer list.
    operator std::vector<std::uint8_t>() const { return {begin(), end()}; }  // NOLINT(google-explicit-constructor)

private:
    // Allocates nothing, which lets the move operations be noexcept. The source is left empty and
    // reusable; it must be a different object.
    void take(MessageBytes& o) {
        if (o.size_ > kInline) {
            heap_ = std::move(o.heap_);
        } else {
            std::memcpy(inline_, o.inline_, o.size_);
            heap_.clear();
        }
        size_ = o.size_;
        o.size_ = 0;
        o.heap_.clear();
    }

    std::size_t size_ = 0;
    // Deliberately without an initializer, so bytes at size_ and beyond are indeterminate and must
    // not be read.
    std::uint8_t inline_[kInline];
    std::vector<std::uint8_t> heap_;
};

}  // namespace passrelay
