// SPDX-License-Identifier: Apache-2.0
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "testing/matchers.hpp"
#include "trelm/context.hpp"
#include "trelm/errors.hpp"

namespace trelm {
namespace {

// Checks the Error that an operation returns and the Context that can end it. An Error is a record
// or a text that may wrap a cause, and its message, As and Kind are answered through that chain. A
// Context is derived from a parent, and its end travels down to the children but not up. The two
// meet in Err, which reports an ended context as an Error holding a ContextError.
TEST(Error, RecordTextsAndTypeTestsThroughTheChain) {
  Error v = ValidationError{"source_hash", "source_hash is required"};
  EXPECT_EQ(v.Message(), "trelm validation error: source_hash - source_hash is required");
  ASSERT_NE(v.As<ValidationError>(), nullptr);
  EXPECT_EQ(v.As<APIError>(), nullptr);

  Error api = APIError{404, "", "no such thing"};
  // An empty code still keeps its place in the text, hence the two spaces after the colon.
  EXPECT_EQ(api.Message(), "trelm API error [404]:  - no such thing");

  Error wrapped = Error::Wrap("request failed", Error::Wrap("inner", api));
  EXPECT_EQ(wrapped.Message(),
            "trelm: request failed: trelm: inner: trelm API error [404]:  - no such thing");
  ASSERT_NE(wrapped.As<APIError>(), nullptr);
  EXPECT_EQ(wrapped.As<APIError>()->StatusCode, 404);
  ASSERT_NE(wrapped.Unwrap(), nullptr);
  // Two wrappings lie above the API error, so two steps of Unwrap reach it, while As finds the
  // record from the top in one call.
  EXPECT_EQ(wrapped.Unwrap()->Unwrap()->Message(), api.Message());
  EXPECT_EQ(Error::New("leaf").Unwrap(), nullptr);

  Error copy = wrapped;  // copies print exactly what the original prints
  EXPECT_EQ(copy.Message(), wrapped.Message());
}

TEST(Error, KindsOfRecordsLeavesAndWrappings) {
  EXPECT_EQ(Error(ValidationError{"f", "m"}).Kind(), ErrorKind::Validation);
  EXPECT_EQ(Error(APIError{500, "X", "m"}).Kind(), ErrorKind::API);
  EXPECT_EQ(Error(ContextError{ContextError::Kind::Canceled}).Kind(), ErrorKind::Canceled);
  // A passed deadline has no kind of its own and counts as a time-out.
  EXPECT_EQ(Error(ContextError{ContextError::Kind::DeadlineExceeded}).Kind(), ErrorKind::Timeout);
  EXPECT_EQ(Error(SignatureError{}).Kind(), ErrorKind::Signature);
  EXPECT_EQ(Error::New("x").Kind(), ErrorKind::Other);
  const Error tls = Error::New(ErrorKind::TLS, "handshake");
  // A wrapping keeps its cause's kind; one made with a kind gives it only
  // to a cause of none.
  EXPECT_EQ(Error::Wrap("request failed", tls).Kind(), ErrorKind::TLS);
  EXPECT_EQ(Error::Wrap(ErrorKind::Signer, "sign callback", tls).Kind(), ErrorKind::TLS);
  EXPECT_EQ(Error::Wrap(ErrorKind::Signer, "sign callback", Error::New("x")).Kind(),
            ErrorKind::Signer);
  EXPECT_EQ(Error::Wrap(ErrorKind::Signer, "a", Error::New("x")).Message(), "trelm: a: x");
  // The kind given to the inner wrapping is seen through the outer one, which has none.
  EXPECT_EQ(Error::Wrap("outer", Error::Wrap(ErrorKind::Decode, "inner", Error::New("x"))).Kind(),
            ErrorKind::Decode);
  EXPECT_EQ(ErrorKindName(ErrorKind::LocalFile), "local_file");
  EXPECT_EQ(ErrorKindName(static_cast<ErrorKind>(99)), "other");
}

TEST(Context, BackgroundNeverEnds) {
  auto ctx = Context::Background();
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.Deadline().has_value());
}

TEST(Context, EarlierDeadlineWinsAndExpiryIsReported) {
  // One reading of the clock serves both deadlines, so they can be compared for exact equality.
  auto now = Context::Clock::now();
  auto ctx = Context::Background().WithDeadline(now + std::chrono::hours(1));
  auto child = ctx.WithDeadline(now + std::chrono::hours(2));
  EXPECT_EQ(*child.Deadline(), now + std::chrono::hours(1));
  // A negative time-out puts the deadline in the past, so the expiry is seen without sleeping.
  auto past = ctx.WithTimeout(-std::chrono::seconds(1));
  ASSERT_TRUE(past.Err().has_value());
  EXPECT_EQ(past.Err()->As<ContextError>()->Reason, ContextError::Kind::DeadlineExceeded);
  EXPECT_EQ(past.Err()->Message(), "context deadline exceeded");
  EXPECT_FALSE(ctx.Done());
}

TEST(Context, CancelFromAnotherThreadReachesChildrenNotParents) {
  auto [parent, cancel] = Context::Background().WithCancel();
  auto child = parent.WithTimeout(std::chrono::hours(1));
  auto [grandchild, cancelOwn] = child.WithCancel();
  cancelOwn();
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(child.Done());
  // The thread owns a copy of the handle, which must cancel the same context as the original. The
  // join makes sure the cancel has happened before the checks below.
  std::thread([c = cancel] { c.Cancel(); }).join();
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err()->Message(), "context canceled");
  cancel.Cancel();  // twice is harmless
}

}  // namespace
}  // namespace trelm
