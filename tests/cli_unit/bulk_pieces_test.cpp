// SPDX-License-Identifier: Apache-2.0
// The pieces of a bulk run: the result lines and what each outcome is, and
// the results file (never the input, never over earlier results, --resume after
// the last complete line).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "bulk_workers.hpp"
#include "results_file.hpp"

namespace trelm::cli {
namespace {

TEST(ResultLine, SaysWhatHappened) {
  Outcome created{Verdict::Created, "abc", "", 0};
  EXPECT_EQ(ResultLine(3, created), "{\"line\":3,\"result\":\"created\",\"hash\":\"abc\"}\n");
  Outcome api{Verdict::Api, "trelm API error [401]: X - \"no\"", "X", 401};
  EXPECT_EQ(ResultLine(4, api),
            "{\"line\":4,\"result\":\"api\",\"status\":401,\"code\":\"X\",\"error\":\"trelm API "
            "error [401]: X - \\\"no\\\"\"}\n");
  EXPECT_EQ(ResultLine(5, Outcome{Verdict::Skipped, "", "", 0}),
            "{\"line\":5,\"result\":\"skipped\"}\n");
  EXPECT_EQ(ResultLineNumber("{\"line\":42,\"result\":\"skipped\"}"), 42U);
  EXPECT_EQ(ResultLineNumber("{\"lines\":42}"), 0U);
  EXPECT_EQ(ResultLineNumber("{\"line\":4"), 0U);
}

TEST(Classify, TellsTheOutcomesApartByTheServicesWordAndTheErrorsKind) {
  EXPECT_EQ(Classify(CreateResponse{"h", "created", 201}).verdict, Verdict::Created);
  EXPECT_EQ(Classify(CreateResponse{"h", "exists", 200}).verdict, Verdict::Exists);
  EXPECT_EQ(Classify(CreateResponse{"h", "", 200}).verdict, Verdict::Exists);
  EXPECT_EQ(Classify(CreateResponse{"h", "", 201}).verdict, Verdict::Created);
  const Result<CreateResponse> api = std::unexpected(Error(APIError{409, "CONFLICT", "x"}));
  const auto a = Classify(api);
  EXPECT_EQ(a.verdict, Verdict::Api);
  EXPECT_EQ(a.code, "CONFLICT");
  EXPECT_EQ(a.httpStatus, 409);
  const struct {
    Error error;
    Verdict verdict;
  } failures[] = {
      {ValidationError{"f", "m"}, Verdict::Invalid},
      {Error::Wrap("failed to marshal request", Error::New(ErrorKind::Validation, "NaN")),
       Verdict::Invalid},
      {Error::Wrap("failed to sign assertion", Error::New(ErrorKind::Signer, "agent")),
       Verdict::Invalid},
      {Error::Wrap("request failed", Error::New(ErrorKind::Transport, "refused")),
       Verdict::Transport},
      {Error::Wrap("request failed", Error::New(ErrorKind::TLS, "handshake")), Verdict::Transport},
      {Error::Wrap("request failed", Error::New(ErrorKind::Timeout, "timed out")),
       Verdict::Transport},
      {Error::Wrap("failed to decode response", Error::New(ErrorKind::Decode, "json")),
       Verdict::Api},  // an answer that was no use
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.error.Message());
    const auto o = Classify(std::unexpected(f.error));
    EXPECT_EQ(o.verdict, f.verdict);
    EXPECT_EQ(o.text, f.error.Message());
  }
  const auto bad = Classify(std::unexpected(Error::New(ErrorKind::Decode, "json: x")));
  EXPECT_EQ(ResultLine(2, bad),
            "{\"line\":2,\"result\":\"api\",\"code\":\"BAD_RESPONSE\",\"error\":\"json: x\"}\n");
}

class ResultsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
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

TEST_F(ResultsFileTest, EarlierResultsAreRefusedReplacedOrResumed) {
  const std::string earlier = "{\"line\":1,\"result\":\"skipped\"}\n{\"line\":2,\"result\":\"sk";
  write("r.jsonl", earlier);
  auto refused = OpenResults(path("r.jsonl"), input, ExistingResults::Refuse);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("--resume"), std::string::npos);
  EXPECT_EQ(read("r.jsonl"), earlier);

  // The cut last line goes; the next result follows the last complete one.
  auto resumed = OpenResults(path("r.jsonl"), input, ExistingResults::Resume);
  ASSERT_TRUE(resumed) << resumed.error().Message();
  EXPECT_EQ(resumed->lastLine, 1U);
  std::fputs("{\"line\":2}\n", resumed->out);
  std::fclose(resumed->out);
  EXPECT_EQ(read("r.jsonl"), "{\"line\":1,\"result\":\"skipped\"}\n{\"line\":2}\n");

  auto replaced = OpenResults(path("r.jsonl"), input, ExistingResults::Overwrite);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->lastLine, 0U);
  std::fclose(replaced->out);
  EXPECT_EQ(read("r.jsonl"), "");

  // Empty or new files take results in every mode.
  auto fresh = OpenResults(path("new.jsonl"), input, ExistingResults::Resume);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->lastLine, 0U);
  std::fclose(fresh->out);
  auto empty = OpenResults(path("new.jsonl"), input, ExistingResults::Refuse);
  ASSERT_TRUE(empty);
  std::fclose(empty->out);
}

TEST_F(ResultsFileTest, ResumeFindsTheLastLineAcrossReadBlocks) {
  std::string big;
  for (int i = 1; i <= 5000; ++i) {
    big += "{\"line\":" + std::to_string(i) + ",\"result\":\"created\",\"hash\":\"" +
           std::string(64, 'a') + "\"}\n";
  }
  write("r.jsonl", big);
  auto r = OpenResults(path("r.jsonl"), input, ExistingResults::Resume);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->lastLine, 5000U);
  std::fclose(r->out);
  EXPECT_EQ(read("r.jsonl"), big);

  write("junk.jsonl", "not a result\n");
  EXPECT_FALSE(OpenResults(path("junk.jsonl"), input, ExistingResults::Resume));
}

}  // namespace
}  // namespace trelm::cli
