// The request line reader: framing, the length limit and what follows a refused line,
// each input read whole and in tiny pieces (piece boundaries must change nothing).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "bridge_process.hpp"
#include "protocol/line_reader.hpp"

namespace passrelay {
namespace {

// What one read_line gave: a line, "<too long>", "<eof>" or "<io: ...>".
std::vector<std::string> read_all(int fd, std::size_t limit, std::size_t chunk) {
    LineReader reader(fd, limit, chunk);
    std::vector<std::string> out;
    // The bound of 64 reads ends the loop even if the reader does not report the end of the input;
    // the list then lacks "<eof>" and the comparison fails instead of the test hanging.
    for (int i = 0; i < 64; ++i) {
        auto r = reader.read_line();
        if (!r) {
            out.push_back(r.error().kind == LineReadError::Kind::TooLong ? "<too long>"
                                                                         : "<io: " + r.error().text + ">");
            // Reading goes on after a refusal, because the same reader has to deliver the lines
            // that follow.
            continue;
        }
        // An empty inner optional is the end of the input; an empty line is not, as it comes back
        // as "\n".
        if (!*r) {
            out.push_back("<eof>");
            break;
        }
        out.push_back(**r);
    }
    return out;
}

TEST(LineReader, FramingAndLimitInEveryPieceSize) {
    struct Case {
        const char* name;
        std::string input;
        std::size_t limit;
        std::vector<std::string> expect;
    };
    const std::string ten(10, 'a');
    // The limit counts the line feed: ten letters plus "\n" are exactly 11 bytes and pass, an
    // eleventh letter makes 12 and is refused. A limit of 0 means no limit.
    const Case cases[] = {
        {"lines, a last one without newline", "one\ntwo\r\n\nlast", 0, {"one\n", "two\r\n", "\n", "last", "<eof>"}},
        {"empty input", "", 0, {"<eof>"}},
        {"a line of exactly the limit", ten + "\n" + "b\n", 11, {ten + "\n", "b\n", "<eof>"}},
        {"a line one over the limit, then serving goes on", ten + "a\nnext\n", 11, {"<too long>", "next\n", "<eof>"}},
        {"a line far over the limit",
         std::string(5000, 'x') + "\nnext\nafter\n",
         16,
         {"<too long>", "next\n", "after\n", "<eof>"}},
        {"a newline inside the refused line's tail is its end",
         std::string(40, 'x') + "\n" + std::string(40, 'y') + "\nok\n",
         16,
         {"<too long>", "<too long>", "ok\n", "<eof>"}},
        {"a too-long last line without newline", "ok\n" + std::string(100, 'z'), 16, {"ok\n", "<too long>", "<eof>"}},
        {"a last line within the limit", "ok\n" + ten, 11, {"ok\n", ten, "<eof>"}},
    };
    for (const auto& c : cases) {
        // The longest input has 5012 bytes, so pieces of 8192 take each input whole, while pieces
        // of 1 split "\r\n" and cross the limit byte by byte.
        for (std::size_t chunk : {1, 2, 3, 7, 16, 8192}) {
            testing_support::TempDir dir;
            std::string path = dir.file("in");
            std::ofstream(path, std::ios::binary) << c.input;
            int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(read_all(fd, c.limit, chunk), c.expect) << c.name << ", pieces of " << chunk;
            ::close(fd);
        }
    }
}

}  // namespace
}  // namespace passrelay
