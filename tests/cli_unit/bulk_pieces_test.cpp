// SPDX-License-Identifier: Apache-2.0
// The pieces of a bulk run: the result lines and their classes, and the
// results file (never the input, never over earlier results, --resume by
// the latest result of each line, refused with a gap, written so that a
// failed write leaves a complete last line). The strict line check is the
// library's (json::Refuse), tested with it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "outcome.hpp"
#include "results_file.hpp"

namespace trelm::cli {
namespace {

// Tests the path of one outcome through a bulk run: a create response or error is classified,
// written as a JSON result line, and read back when a later run resumes. The first tests need no
// files; the rest use a fixture with a temporary directory and an open input file. They compare
// the bytes of the results file as well as the returned state, because a refusal must leave the
// file untouched and a resume may drop only a cut last line. The last test drives the writer into
// a real write error.
TEST(ResultLine, SaysWhatHappenedAndWhichLineItWasFor) {
  Outcome created{Verdict::Created, "abc", "", 0};
  EXPECT_EQ(
      ResultLine(3, created, 0xab),
      "{\"line\":3,\"result\":\"created\",\"hash\":\"abc\",\"line_sum\":\"00000000000000ab\"}\n");
  Outcome api{Verdict::Api, "trelm API error [401]: X - \"no\"", "X", 401};
  // The same text field that a created outcome writes as "hash" appears here as "error", with its
  // quotes escaped. Status and code are written here but are absent from the created and skipped
  // lines.
  EXPECT_EQ(ResultLine(4, api, 1),
            "{\"line\":4,\"result\":\"api\",\"status\":401,\"code\":\"X\",\"error\":\"trelm API "
            "error [401]: X - \\\"no\\\"\",\"line_sum\":\"0000000000000001\"}\n");
  EXPECT_EQ(ResultLine(5, Outcome{Verdict::Skipped, "", "", 0}, 0),
            "{\"line\":5,\"result\":\"skipped\",\"line_sum\":\"0000000000000000\"}\n");
  // Whatever the service says, a result line stays short.
  const std::string huge = ResultLine(
      6, Outcome{Verdict::Api, std::string(1 << 20, 'x'), std::string(1 << 20, 'y'), 500}, 0);
  // The two texts hold 2 MiB together, so passing means they were cut rather than copied whole.
  EXPECT_LT(huge.size(), 10000U);
  EXPECT_EQ(ResultLineNumber("{\"line\":42,\"result\":\"skipped\"}"), 42U);
  // Zero stands for "no line number". The key must be exactly "line", and a number that runs into
  // the end of the text is not believed, since a cut 4 could be the start of 42.
  EXPECT_EQ(ResultLineNumber("{\"lines\":42}"), 0U);
  EXPECT_EQ(ResultLineNumber("{\"line\":4"), 0U);
}

TEST(Classify, TellsTheOutcomesApartByTheServicesWordAndTheErrorsKind) {
  EXPECT_EQ(Classify(CreateResponse{"h", "created", 201}).verdict, Verdict::Created);
  EXPECT_EQ(Classify(CreateResponse{"h", "exists", 200}).verdict, Verdict::Exists);
  // With no word from the service the HTTP status decides: 200 means the record existed, 201 that
  // it was created.
  EXPECT_EQ(Classify(CreateResponse{"h", "", 200}).verdict, Verdict::Exists);
  EXPECT_EQ(Classify(CreateResponse{"h", "", 201}).verdict, Verdict::Created);
  const Result<CreateResponse> api = std::unexpected(Error(APIError{409, "CONFLICT", "x"}));
  const auto a = Classify(api);
  EXPECT_EQ(a.verdict, Verdict::Api);
  EXPECT_EQ(a.code, "CONFLICT");
  EXPECT_EQ(a.httpStatus, 409);
  // Wrapped errors are classed by the kind of the error inside, so a Timeout under "request
  // failed" still counts as Transport. An error made without a kind ends up as Invalid.
  const struct {
    Error error;
    Verdict verdict;
  } cases[] = {
      {Error(ValidationError{"f", "m"}), Verdict::Invalid},
      {Error::New(ErrorKind::Transport, "connection refused"), Verdict::Transport},
      {Error::Wrap("request failed", Error::New(ErrorKind::Timeout, "t")), Verdict::Transport},
      {Error::Wrap("ssh-agent", Error::New(ErrorKind::Signer, "gone")), Verdict::Signer},
      {Error::New(ErrorKind::Decode, "not JSON"), Verdict::Api},
      {Error::New("something else"), Verdict::Invalid},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Classify(std::unexpected(c.error)).verdict, c.verdict) << c.error.Message();
  }
  // What --resume sends again.
  for (const auto& [result, status, again] :
       std::vector<std::tuple<std::string, int, bool>>{{"transport", 0, true},
                                                       {"signer", 0, true},
                                                       {"api", 503, true},
                                                       {"api", 429, true},
                                                       {"api", 408, true},
                                                       {"api", 422, false},
                                                       {"api", 400, false},
                                                       {"invalid", 0, false},
                                                       {"malformed", 0, false},
                                                       {"too_large", 0, false},
                                                       {"created", 0, false}}) {
    // For "api" results the status decides: 408, 429 and 503 are sent again, while 400 and 422 are
    // final. Transport and signer failures are retried with status 0.
    EXPECT_EQ(RetryableResult(result, status), again) << result << " " << status;
  }
}

// Gives each test its own directory with a three-line input file. The input is held as an open
// descriptor because that is what OpenResults compares the results path against.
class ResultsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, not a pointer to a literal, because mkdtemp replaces the X characters in
    // place.
    char tmpl[] = "/tmp/trelm-results-XXXXXX";
    dir = ::mkdtemp(tmpl);
    write("in.jsonl", "a\nb\nc\n");
    input = ::open(path("in.jsonl").c_str(), O_RDONLY);
  }
  void TearDown() override {
    ::close(input);
    std::filesystem::remove_all(dir);
  }
  [[nodiscard]] std::string path(const std::string& name) const { return dir + "/" + name; }
  void write(const std::string& name, const std::string& text) const {
    // The temporary stream is destroyed at the end of the statement, which closes the file, so the
    // text is there for whatever opens it next.
    std::ofstream(path(name), std::ios::binary) << text;
  }
  [[nodiscard]] std::string read(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir;
  int input = -1;
};

// A hard link has a path of its own and nothing in its name leads to the input, so comparing names
// would not catch it. The final read matters most for Overwrite: truncating before the check would
// already have emptied the input.
TEST_F(ResultsFileTest, NeverTheInputHoweverNamed) {
  std::filesystem::create_hard_link(path("in.jsonl"), path("hard.jsonl"));
  std::filesystem::create_symlink(path("in.jsonl"), path("soft.jsonl"));
  for (const char* name : {"in.jsonl", "hard.jsonl", "soft.jsonl"}) {
    for (auto mode :
         {ExistingResults::Refuse, ExistingResults::Overwrite, ExistingResults::Resume}) {
      auto r = OpenResults(path(name), input, mode);
      ASSERT_FALSE(r) << name;
      EXPECT_NE(r.error().Message().find("this is the input file"), std::string::npos);
    }
  }
  EXPECT_EQ(read("in.jsonl"), "a\nb\nc\n");
}

// Builds a result line through the real formatter, so these tests follow its format. A word other
// than the three named here becomes Invalid.
std::string result(std::uint64_t line, const std::string& word, std::uint64_t sum = 0) {
  Outcome o;
  o.verdict = word == "created"     ? Verdict::Created
              : word == "transport" ? Verdict::Transport
              : word == "signer"    ? Verdict::Signer
                                    : Verdict::Invalid;
  o.text = "x";
  return ResultLine(line, o, sum);
}

// The steps share one file and depend on their order: Refuse leaves both the complete line and the
// cut one, Resume drops the cut one and takes a new line, and Overwrite then empties what Resume
// left.
TEST_F(ResultsFileTest, EarlierResultsAreRefusedReplacedOrResumed) {
  const std::string earlier = result(1, "created") + "{\"line\":2,\"result\":\"sk";
  write("r.jsonl", earlier);
  auto refused = OpenResults(path("r.jsonl"), input, ExistingResults::Refuse);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("--resume"), std::string::npos);
  EXPECT_EQ(read("r.jsonl"), earlier);

  // The cut last line goes; the next result follows the last complete one.
  auto resumed = OpenResults(path("r.jsonl"), input, ExistingResults::Resume);
  ASSERT_TRUE(resumed) << resumed.error().Message();
  EXPECT_EQ(resumed->resume.lastLine, 1U);
  // The text is 11 bytes with its newline. It is written straight to the returned descriptor, so
  // the read below also proves that the descriptor stands at the end of the kept lines.
  ASSERT_EQ(::write(resumed->fd, "{\"line\":2}\n", 11), 11);
  ::close(resumed->fd);
  EXPECT_EQ(read("r.jsonl"), result(1, "created") + "{\"line\":2}\n");

  auto replaced = OpenResults(path("r.jsonl"), input, ExistingResults::Overwrite);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->resume.lastLine, 0U);
  ::close(replaced->fd);
  EXPECT_EQ(read("r.jsonl"), "");

  // Empty or new files take results in every mode.
  auto fresh = OpenResults(path("new.jsonl"), input, ExistingResults::Resume);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->resume.lastLine, 0U);
  ::close(fresh->fd);
  // The file exists by now but holds nothing, so even Refuse has no earlier results to protect.
  auto empty = OpenResults(path("new.jsonl"), input, ExistingResults::Refuse);
  ASSERT_TRUE(empty);
  ::close(empty->fd);
}

// The latest result of a line decides: lines that got no answer or no
// signature are sent again wherever they lie, a later success supersedes an
// earlier failure, and the checksums to compare are kept.
TEST_F(ResultsFileTest, ResumeKnowsTheLatestResultOfEveryLine) {
  std::string text;
  for (int i = 1; i <= 5000; ++i) {
    const std::string word = i == 3 || i == 4000 ? "transport" : i == 4999 ? "signer" : "created";
    text += result(static_cast<std::uint64_t>(i), word, static_cast<std::uint64_t>(i) * 7);
  }
  text += result(4, "transport", 28) + result(3, "created", 21) + result(5001, "invalid", 9);
  write("r.jsonl", text);
  auto r = OpenResults(path("r.jsonl"), input, ExistingResults::Resume);
  ASSERT_TRUE(r) << r.error().Message();
  ::close(r->fd);
  EXPECT_EQ(r->resume.firstLine, 1U);
  EXPECT_EQ(r->resume.lastLine, 5001U);
  EXPECT_EQ(r->resume.resend, (std::set<std::uint64_t>{4, 4000, 4999}));
  EXPECT_EQ(r->resume.sums.at(1), 7U);
  EXPECT_EQ(r->resume.sums.at(4000), 28000U);
  EXPECT_EQ(r->resume.sums.at(5001), 9U);
  // Checksums are not kept for every line: 2500 was created and lies in the middle, whereas the
  // first line, the last line and one to be resent are all found above.
  EXPECT_FALSE(r->resume.sums.contains(2500));
  EXPECT_EQ(read("r.jsonl"), text);
}

// Gaps are judged by line number, not by file order: results for 5 and then 2 still miss 3-4. An
// empty line or a 200000-byte one counts as a line that is no result.
TEST_F(ResultsFileTest, ResumeRefusesGapsAndLinesThatAreNoResults) {
  const struct {
    std::string text;
    std::string says;
  } cases[] = {
      {result(1, "created") + result(5, "created"),
       "no result for input lines 2-4, though line 5 has one"},
      {result(1, "created") + result(2, "created") + result(4, "created"),
       "no result for input lines 3, though line 4 has one"},
      {result(5, "created") + result(2, "created"), "no result for input lines 3-4"},
      {"not a result\n", "line 1 is not a result line"},
      {result(1, "created") + "\n" + result(2, "created"), "line 2 is not a result line"},
      {result(1, "created") + std::string(200000, 'x') + "\n", "line 2 is not a result line"},
  };
  for (const auto& c : cases) {
    write("bad.jsonl", c.text);
    auto r = OpenResults(path("bad.jsonl"), input, ExistingResults::Resume);
    ASSERT_FALSE(r) << c.text.substr(0, 200);
    EXPECT_NE(r.error().Message().find(c.says), std::string::npos) << r.error().Message();
    // Each refusal must also name the option that gets the user past it, and the file must keep
    // its bytes.
    EXPECT_NE(r.error().Message().find("--overwrite"), std::string::npos);
    EXPECT_EQ(read("bad.jsonl"), c.text);
  }
  // A results file that starts later (an earlier run with --skip) has no gap.
  write("later.jsonl", result(11, "created") + result(12, "created"));
  auto later = OpenResults(path("later.jsonl"), input, ExistingResults::Resume);
  ASSERT_TRUE(later);
  ::close(later->fd);
  EXPECT_EQ(later->resume.firstLine, 11U);
}

// A last line cut short however long is dropped in one pass, not by
// reading backwards block by block.
TEST_F(ResultsFileTest, AVeryLongLastLineCutShortIsDropped) {
  const std::string kept = result(1, "created") + result(2, "created");
  {
    std::ofstream f(path("r.jsonl"), std::ios::binary);
    f << kept;
    const std::string block(1 << 20, 'x');
    // Adds 64 MiB without a newline, so all of it belongs to the cut last line.
    for (int i = 0; i < 64; ++i) f << block;
  }
  auto r = OpenResults(path("r.jsonl"), input, ExistingResults::Resume);
  ASSERT_TRUE(r) << r.error().Message();
  ::close(r->fd);
  EXPECT_EQ(r->resume.lastLine, 2U);
  EXPECT_EQ(read("r.jsonl"), kept);
}

// A write that fails part of the way (here: the file size limit, as a full
// disk would) leaves the file ending with a complete line and says which
// line was the last one written.
TEST_F(ResultsFileTest, AFailedWriteEndsTheFileWithACompleteLine) {
  const int fd = ::open(path("w.jsonl").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ResultsWriter w(fd, true);
  std::string first;
  for (std::uint64_t i = 1; i <= 3; ++i) {
    first += result(i, "created");
    w.add(i, result(i, "created"));
  }
  ASSERT_TRUE(w.flush());
  // By default SIGXFSZ kills the process. Ignored, it lets the write over the limit fail with
  // EFBIG instead, which is the error the writer must report.
  const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit small = before;
  small.rlim_cur = first.size() + result(4, "created").size() + 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  for (std::uint64_t i = 4; i <= 9; ++i) w.add(i, result(i, "created"));
  // The result is held until the limit and handler are restored, because the limit covers the
  // whole process and could also stop a failure report written to a file.
  const bool flushed = w.flush();
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(flushed);
  EXPECT_EQ(w.error(), EFBIG);
  EXPECT_EQ(w.lastWritten(), 4U);
  EXPECT_EQ(w.firstUnwritten(), 5U);
  ::close(fd);
  EXPECT_EQ(read("w.jsonl"), first + result(4, "created"));
}

}  // namespace
}  // namespace trelm::cli
