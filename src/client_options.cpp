// SPDX-License-Identifier: Apache-2.0
#include <memory>
#include <utility>

#include "detail/client/client_parts.hpp"
#include "detail/http/client_settings.hpp"
#include "trelm/client.hpp"

namespace trelm {

// Keeps a client's settings in a separately owned object, with setters that each overwrite one
// setting and return the same options for chaining, and getters that read them back. Copies get a
// settings object of their own, so changing one leaves the other as it was. Values are stored as
// given, with no check here.
ClientOptions::ClientOptions() : settings(std::make_unique<detail::ClientSettings>()) {}
// Defaulted where client_settings.hpp is included, since destroying the settings needs their full
// type.
ClientOptions::~ClientOptions() = default;
ClientOptions::ClientOptions(const ClientOptions& other)
    : settings(std::make_unique<detail::ClientSettings>(*other.settings)) {}
ClientOptions& ClientOptions::operator=(const ClientOptions& other) {
  // Assigns into the existing object instead of replacing it, so references handed out by the
  // getters stay valid and show the new values.
  if (this != &other) *settings = *other.settings;
  return *this;
}

ClientOptions& ClientOptions::WithMaxResponseBytes(std::size_t bytes) {
  settings->maxResponseBytes = bytes;
  return *this;
}
ClientOptions& ClientOptions::WithTimeout(std::chrono::milliseconds timeout) {
  settings->timeout = timeout;
  return *this;
}
ClientOptions& ClientOptions::WithCAFile(std::string path) {
  settings->caFile = std::move(path);
  return *this;
}
ClientOptions& ClientOptions::WithCAPath(std::string directory) {
  settings->caPath = std::move(directory);
  return *this;
}
ClientOptions& ClientOptions::WithTLSClientCertFile(std::string path) {
  settings->tlsClientCertFile = std::move(path);
  return *this;
}
ClientOptions& ClientOptions::WithTLSClientKeyFile(std::string path) {
  settings->tlsClientKeyFile = std::move(path);
  return *this;
}
ClientOptions& ClientOptions::WithUserAgentSuffix(std::string suffix) {
  settings->userAgentSuffix = std::move(suffix);
  return *this;
}
ClientOptions& ClientOptions::WithObserver(RequestObserver observer) {
  settings->observer = std::move(observer);
  return *this;
}
ClientOptions& ClientOptions::WithRetry(RetryPolicy policy) {
  // Having a policy at all is what turns retrying on: NewClient makes a Retrier only if this is
  // set, and otherwise each request is sent once.
  settings->retry = std::move(policy);
  return *this;
}

std::size_t ClientOptions::MaxResponseBytes() const { return settings->maxResponseBytes; }
std::chrono::milliseconds ClientOptions::Timeout() const { return settings->timeout; }
// The reference points into the settings, so it lasts no longer than these options and shows later
// changes.
const std::string& ClientOptions::CAFile() const { return settings->caFile; }
const std::string& ClientOptions::CAPath() const { return settings->caPath; }
const std::string& ClientOptions::TLSClientCertFile() const { return settings->tlsClientCertFile; }
const std::string& ClientOptions::TLSClientKeyFile() const { return settings->tlsClientKeyFile; }
const std::string& ClientOptions::UserAgentSuffix() const { return settings->userAgentSuffix; }
const RequestObserver& ClientOptions::Observer() const { return settings->observer; }
const std::optional<RetryPolicy>& ClientOptions::Retry() const { return settings->retry; }

}  // namespace trelm
