// SPDX-License-Identifier: Apache-2.0
// ClientOptions: its defaults, chained setters and independent copies.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "trelm/client.hpp"

namespace trelm {
namespace {

using namespace std::chrono_literals;

// Reads a default-built ClientOptions, then sets some fields on one object and others on its copy,
// so that a setting leaking from the copy back to its source shows up as a wrong value.
TEST(ClientOptions, DefaultsSettersAndCopies) {
  const ClientOptions defaults;
  // 64 shifted left by 20 is 67,108,864 bytes, or 64 MiB.
  EXPECT_EQ(defaults.MaxResponseBytes(), std::size_t{64} << 20);
  EXPECT_EQ(defaults.Timeout(), 30s);
  EXPECT_EQ(defaults.CAFile(), "");
  EXPECT_EQ(defaults.TLSClientCertFile(), "");
  EXPECT_FALSE(defaults.Observer());
  EXPECT_FALSE(defaults.Retry().has_value()) << "no retries unless asked";

  ClientOptions a;
  a.WithTimeout(5s).WithCAFile("ca.pem").WithTLSClientCertFile("c.pem").WithTLSClientKeyFile(
      "k.pem");
  // Copied after a's setters have run, so b starts with the 5 s time-out and "k.pem", which are
  // checked further down.
  ClientOptions b = a;
  b.WithCAFile("other.pem")
      .WithObserver([](const RequestEvent&) {})
      .WithRetry(RetryPolicy{.MaxAttempts = 5});
  EXPECT_EQ(a.CAFile(), "ca.pem") << "a copy shares no settings with its source";
  EXPECT_FALSE(a.Observer());
  EXPECT_FALSE(a.Retry().has_value());
  ASSERT_TRUE(b.Retry().has_value());
  EXPECT_EQ(b.Retry()->MaxAttempts, 5);
  // The documented defaults of a policy.
  EXPECT_EQ(b.Retry()->InitialBackoff, 100ms);
  EXPECT_EQ(b.Retry()->MaxBackoff, 5s);
  EXPECT_EQ(b.Retry()->Multiplier, 2.0);
  EXPECT_EQ(b.Retry()->AttemptTimeout, 0ms);
  EXPECT_FALSE(b.Retry()->RetryOn);
  ASSERT_TRUE(b.Retry()->Budget.has_value());
  EXPECT_EQ(b.Retry()->Budget->Ratio, 0.1);
  EXPECT_EQ(b.Retry()->Budget->Burst, 10.0);
  EXPECT_EQ(b.Timeout(), 5s);
  EXPECT_EQ(b.TLSClientKeyFile(), "k.pem");
  a = b;
  EXPECT_EQ(a.CAFile(), "other.pem");
  EXPECT_TRUE(a.Observer());
  // A data member added directly to the class would break this equality, so new settings have to
  // live behind the one pointer.
  EXPECT_EQ(sizeof(ClientOptions), sizeof(void*)) << "the size callers compile in never changes";
}

}  // namespace
}  // namespace trelm
