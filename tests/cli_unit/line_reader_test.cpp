// SPDX-License-Identifier: Apache-2.0
// The line reader over a pipe: whole lines in order, a last line without its
// newline, and waiting when nothing has come yet.

#include "line_reader.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace trelm::cli {
namespace {

class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    closeWriter();
    ::close(fds[0]);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  [[nodiscard]] int reader() const { return fds[0]; }
  void write(const std::string& text) const {
    ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void closeWriter() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }

 private:
  int fds[2] = {-1, -1};
};

std::vector<std::string> readAll(LineReader& r) {
  std::vector<std::string> out;
  std::string line;
  for (;;) {
    const auto s = r.next(line, 1000);
    if (s == LineReader::Status::Line) out.push_back(line);
    if (s == LineReader::Status::End || s == LineReader::Status::Failed) return out;
  }
}

TEST(LineReader, HandsOutEveryLineInOrderWithTheLastUnterminated) {
  Pipe p;
  p.write("one\n\ntwo\r\nthree");
  p.closeWriter();
  LineReader r(p.reader());
  EXPECT_EQ(readAll(r), (std::vector<std::string>{"one", "", "two\r", "three"}));
}

TEST(LineReader, WaitsWhileNothingHasComeAndGoesOnAfter) {
  Pipe p;
  LineReader r(p.reader());
  std::string line;
  EXPECT_EQ(r.next(line, 0), LineReader::Status::Waiting);
  p.write("part");
  EXPECT_EQ(r.next(line, 0), LineReader::Status::Waiting);
  p.write("ial\nnext\n");
  ASSERT_EQ(r.next(line, 1000), LineReader::Status::Line);
  EXPECT_EQ(line, "partial");
  p.closeWriter();
  EXPECT_EQ(readAll(r), (std::vector<std::string>{"next"}));
}

TEST(LineReader, LongLinesAcrossManyReads) {
  Pipe p;
  LineReader r(p.reader());
  const std::string big(200000, 'x');
  std::vector<std::string> got;
  // Write in pieces no larger than a pipe holds, reading as we go.
  std::string text = big + "\n" + big + "\n";
  std::string line;
  for (std::size_t at = 0; at < text.size(); at += 4096) {
    p.write(text.substr(at, 4096));
    while (r.next(line, 0) == LineReader::Status::Line) got.push_back(line);
  }
  p.closeWriter();
  for (const auto& l : readAll(r)) got.push_back(l);
  EXPECT_EQ(got, (std::vector<std::string>{big, big}));
}

// A line over the limit is passed over as it comes, never held: its length
// and checksum are known, and the lines around it come whole.
TEST(LineReader, ALineOverTheLimitIsCountedNotHeld) {
  Pipe p;
  LineReader r(p.reader(), 100);
  const std::string exact(100, 'e');
  const std::string big(300000, 'b');
  std::string text = "short\n" + exact + "\n" + big + "\nafter\n" + std::string(101, 't');
  std::vector<std::string> got;
  std::vector<std::uint64_t> tooLong;
  std::string line;
  auto drain = [&](int wait) {
    for (;;) {
      const auto s = r.next(line, wait);
      if (s == LineReader::Status::Line) {
        got.push_back(line);
        EXPECT_EQ(r.sum(), LineSum::Of(line));
      } else if (s == LineReader::Status::TooLarge) {
        EXPECT_TRUE(line.empty());
        tooLong.push_back(r.length());
        got.emplace_back("<too large>");
        if (r.length() == big.size()) {
          EXPECT_EQ(r.sum(), LineSum::Of(big));
        }
      } else {
        return s;
      }
    }
  };
  for (std::size_t at = 0; at < text.size(); at += 4096) {
    p.write(text.substr(at, 4096));
    drain(0);
  }
  p.closeWriter();
  EXPECT_EQ(drain(1000), LineReader::Status::End);
  EXPECT_EQ(got, (std::vector<std::string>{"short", exact, "<too large>", "after", "<too large>"}));
  EXPECT_EQ(tooLong, (std::vector<std::uint64_t>{300000, 101}));
}

// Input with a NUL byte is no text (/dev/zero, a binary file): reading ends
// at once with the line named, instead of gathering a line for ever.
TEST(LineReader, ANulByteEndsTheReading) {
  Pipe p;
  LineReader r(p.reader());
  p.write(std::string("one\ntwo\nthr\0ee\nfour\n", 20));
  std::string line;
  // The lines before it come out; the line with the NUL and all after it do not.
  ASSERT_EQ(r.next(line, 1000), LineReader::Status::Line);
  EXPECT_EQ(line, "one");
  ASSERT_EQ(r.next(line, 1000), LineReader::Status::Line);
  EXPECT_EQ(line, "two");
  ASSERT_EQ(r.next(line, 1000), LineReader::Status::Failed);
  EXPECT_EQ(r.error(),
            "input line 3 holds a NUL byte: this is not text, and nothing after it is read");
  EXPECT_EQ(r.next(line, 0), LineReader::Status::Failed);
  // In a line too long to hold, too.
  Pipe q;
  LineReader small(q.reader(), 10);
  q.write(std::string(100, 'x') + std::string(1, '\0'));
  EXPECT_EQ(small.next(line, 1000), LineReader::Status::Failed);
  EXPECT_EQ(small.error().substr(0, 30), "input line 1 holds a NUL byte:");
}

}  // namespace
}  // namespace trelm::cli
