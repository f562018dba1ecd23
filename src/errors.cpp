// SPDX-License-Identifier: Apache-2.0
#include "trelm/errors.hpp"

#include <optional>
#include <variant>

namespace trelm {
namespace detail {

// Builds immutable error chains and reads them back as a kind, a message or a typed payload. An
// Error points to a const ErrorNode, which holds one variant alternative and perhaps a cause: New
// and the converting constructors make nodes without one, while Wrap and WithCause put a new node
// on top of an existing error. Kind and Message can recurse into the cause; Unwrap and Own look at
// one node, so a search of the chain steps with Unwrap.
struct Leaf {
  std::string text;
  ErrorKind kind = ErrorKind::Other;
};
struct Wrapped {
  // Stored without the "trelm: " prefix, which Message adds for each wrapped level.
  std::string what;
  ErrorKind kind = ErrorKind::Other;  // taken when the cause's kind is Other
};

// One node of an error chain: what this error is, and its cause, if any.
struct ErrorNode {
  // A further alternative needs its own branch in Kind, whose last branch answers Signature, and
  // an Error() method for Message to call.
  std::variant<Leaf, Wrapped, ValidationError, APIError, ContextError, SignatureError> kind;
  std::optional<Error> cause;
};

}  // namespace detail

std::string ValidationError::Error() const {
  return "trelm validation error: " + Field + " - " + Message;
}

std::string APIError::Error() const {
  return "trelm API error [" + std::to_string(StatusCode) + "]: " + Code + " - " + Message;
}

std::string ContextError::Error() const {
  return Reason == Kind::Canceled ? "context canceled" : "context deadline exceeded";
}

std::string SignatureError::Error() const { return "trelm: signature check failed: " + Message; }

// The accessors dereference node unchecked, so n must not be null.
Error::Error(std::shared_ptr<const detail::ErrorNode> n) : node(std::move(n)) {}
Error::Error(ValidationError e)
    : node(std::make_shared<const detail::ErrorNode>(detail::ErrorNode{std::move(e), {}})) {}
Error::Error(APIError e)
    : node(std::make_shared<const detail::ErrorNode>(detail::ErrorNode{std::move(e), {}})) {}
Error::Error(ContextError e)
    : node(std::make_shared<const detail::ErrorNode>(detail::ErrorNode{e, {}})) {}
Error::Error(SignatureError e)
    : node(std::make_shared<const detail::ErrorNode>(detail::ErrorNode{std::move(e), {}})) {}

Error Error::New(std::string text) { return New(ErrorKind::Other, std::move(text)); }

Error Error::New(ErrorKind kind, std::string text) {
  return Error(std::make_shared<const detail::ErrorNode>(
      detail::ErrorNode{detail::Leaf{std::move(text), kind}, {}}));
}

ErrorKind Error::Kind() const {
  return std::visit(
      [this](const auto& k) -> ErrorKind {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, detail::Leaf>) {
          return k.kind;
        } else if constexpr (std::is_same_v<K, detail::Wrapped>) {
          // The deepest specific kind wins: Transport wrapped around a Timeout leaf gives Timeout,
          // but around an Other leaf it stays Transport.
          const ErrorKind cause = node->cause ? node->cause->Kind() : ErrorKind::Other;
          return cause == ErrorKind::Other ? k.kind : cause;
        } else if constexpr (std::is_same_v<K, ValidationError>) {
          return ErrorKind::Validation;
        } else if constexpr (std::is_same_v<K, APIError>) {
          return ErrorKind::API;
        } else if constexpr (std::is_same_v<K, ContextError>) {
          return k.Reason == ContextError::Kind::Canceled ? ErrorKind::Canceled
                                                          : ErrorKind::Timeout;
        } else {
          // A signature error keeps this kind whatever its cause is, unlike a Wrapped node.
          return ErrorKind::Signature;
        }
      },
      node->kind);
}

std::string_view ErrorKindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Validation:
      return "validation";
    case ErrorKind::API:
      return "api";
    case ErrorKind::Transport:
      return "transport";
    case ErrorKind::Timeout:
      return "timeout";
    case ErrorKind::Canceled:
      return "canceled";
    case ErrorKind::Decode:
      return "decode";
    case ErrorKind::Signer:
      return "signer";
    case ErrorKind::Signature:
      return "signature";
    case ErrorKind::TLS:
      return "tls";
    case ErrorKind::LocalFile:
      return "local_file";
    case ErrorKind::Other:
      // Other and values outside the enumerators end at the return below; having no default label
      // lets the compiler warn about an unhandled kind.
      break;
  }
  return "other";
}

Error Error::Wrap(std::string_view what, Error cause) {
  // The wrapper's kind stays Other, so Kind passes on whatever the cause reports.
  return Error(std::make_shared<const detail::ErrorNode>(
      detail::ErrorNode{detail::Wrapped{std::string(what)}, std::move(cause)}));
}

Error Error::Wrap(ErrorKind kind, std::string_view what, Error cause) {
  return Error(std::make_shared<const detail::ErrorNode>(
      detail::ErrorNode{detail::Wrapped{std::string(what), kind}, std::move(cause)}));
}

Error Error::WithCause(SignatureError e, Error cause) {
  return Error(
      std::make_shared<const detail::ErrorNode>(detail::ErrorNode{std::move(e), std::move(cause)}));
}

std::string Error::Message() const {
  std::string own = std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, detail::Leaf>) {
          return k.text;
        } else if constexpr (std::is_same_v<K, detail::Wrapped>) {
          return "trelm: " + k.what;
        } else {
          return k.Error();
        }
      },
      node->kind);
  // Outermost text comes first: wrapping the leaf "malformed hex" in "invalid source_hash hex"
  // gives "trelm: invalid source_hash hex: malformed hex".
  if (node->cause) {
    own += ": ";
    own += node->cause->Message();
  }
  return own;
}

// The pointer reaches into the node, so it is valid only while some Error still holds that node.
const Error* Error::Unwrap() const { return node->cause ? &*node->cause : nullptr; }

// The unnamed pointer only selects the overload by type; the result is null when this node holds
// another alternative, even if a cause would match.
const ValidationError* Error::Own(const ValidationError*) const {
  return std::get_if<ValidationError>(&node->kind);
}
const APIError* Error::Own(const APIError*) const { return std::get_if<APIError>(&node->kind); }
const ContextError* Error::Own(const ContextError*) const {
  return std::get_if<ContextError>(&node->kind);
}
const SignatureError* Error::Own(const SignatureError*) const {
  return std::get_if<SignatureError>(&node->kind);
}

}  // namespace trelm
