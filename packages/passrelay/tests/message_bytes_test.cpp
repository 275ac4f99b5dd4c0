#include "protocol/message_bytes.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <utility>
#include <vector>

namespace passrelay {
namespace {

using Model = std::vector<std::uint8_t>;

Model counting(std::size_t n, std::uint8_t from = 1) {
    Model v(n);
    std::iota(v.begin(), v.end(), from);
    return v;
}

// Every operation, from and to sizes on both sides of the in-place room,
// against a std::vector doing the same.
TEST(MessageBytes, BehavesAsAByteVectorAcrossTheInPlaceLimit) {
    const std::size_t sizes[] = {0, 1, 8, 63, 64, 65, 200};
    for (const std::size_t from : sizes) {
        for (const std::size_t to : sizes) {
            SCOPED_TRACE(testing::Message() << from << " -> " << to);
            // Different bytes in every round, so that a stale copy left on
            // the stack by an earlier round cannot pass for the right one.
            const Model start = counting(from, static_cast<std::uint8_t>(from * 7 + to));

            MessageBytes b(start.begin(), start.end());
            Model m = start;
            b.resize(to, 0xEE);
            m.resize(to, 0xEE);
            EXPECT_EQ(b, m);

            MessageBytes a(start);
            const Model other = counting(to, 100);
            a.assign(other.begin(), other.end());
            EXPECT_EQ(a, other);
            a.assign(to, 7);
            EXPECT_EQ(a, Model(to, 7));

            MessageBytes p(start);
            Model pm = start;
            for (std::size_t i = 0; i < to; ++i) {
                p.push_back(static_cast<std::uint8_t>(i));
                pm.push_back(static_cast<std::uint8_t>(i));
            }
            EXPECT_EQ(p, pm);
            p.append(other.data(), other.data() + other.size());
            pm.insert(pm.end(), other.begin(), other.end());
            EXPECT_EQ(p, pm);

            // Copies and moves keep the bytes; the moved-from list is empty.
            MessageBytes copy = p;
            MessageBytes moved = std::move(p);
            EXPECT_EQ(copy, pm);
            EXPECT_EQ(moved, pm);
            EXPECT_TRUE(p.empty());  // NOLINT(bugprone-use-after-move)
            copy = MessageBytes(start);
            EXPECT_EQ(copy, start);
            EXPECT_EQ(Model(copy), start);
        }
    }
}

TEST(MessageBytes, InsertInTheMiddleAndCompare) {
    MessageBytes b{1, 2, 5};
    const Model mid = counting(70, 3);
    b.insert(b.begin() + 2, mid.begin(), mid.end());
    Model want{1, 2};
    want.insert(want.end(), mid.begin(), mid.end());
    want.push_back(5);
    EXPECT_EQ(b, want);
    EXPECT_EQ(b.size(), 73u);
    EXPECT_EQ(b.front(), 1);
    EXPECT_EQ(b.back(), 5);
    EXPECT_NE(b, MessageBytes(want.begin(), want.end() - 1));
    EXPECT_EQ(MessageBytes{}, Model{});
    EXPECT_NE(MessageBytes{0}, Model{});
}

}  // namespace
}  // namespace passrelay
