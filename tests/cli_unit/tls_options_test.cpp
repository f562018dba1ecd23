// SPDX-License-Identifier: Apache-2.0
// The program's TLS options reach the client's options, from the command
// line or the environment.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <CLI/CLI.hpp>
#include <vector>

#include "global_options.hpp"

namespace trelm::cli {
namespace {

ClientOptions parse(std::vector<const char*> args) {
  CLI::App app;
  Globals g;
  AddGlobalOptions(app, g);
  args.insert(args.begin(), "trelm");
  app.parse(static_cast<int>(args.size()), args.data());
  return MakeClientOptions(g);
}

TEST(TlsOptions, FromTheCommandLineAndTheEnvironment) {
  auto o = parse({"--cacert", "ca.pem", "--capath", "certs", "--client-cert", "me.pem",
                  "--client-key", "me.key"});
  EXPECT_EQ(o.CAFile(), "ca.pem");
  EXPECT_EQ(o.CAPath(), "certs");
  EXPECT_EQ(o.TLSClientCertFile(), "me.pem");
  EXPECT_EQ(o.TLSClientKeyFile(), "me.key");

  ::setenv("TRELM_CA_FILE", "env-ca.pem", 1);
  ::setenv("TRELM_CA_PATH", "env-certs", 1);
  auto fromEnv = parse({});
  EXPECT_EQ(fromEnv.CAFile(), "env-ca.pem");
  EXPECT_EQ(fromEnv.CAPath(), "env-certs");
  EXPECT_EQ(parse({"--cacert", "flag.pem"}).CAFile(), "flag.pem") << "a flag beats the environment";
  ::unsetenv("TRELM_CA_FILE");
  ::unsetenv("TRELM_CA_PATH");
  EXPECT_EQ(parse({}).CAFile(), "");
}

}  // namespace
}  // namespace trelm::cli
