// SPDX-License-Identifier: Apache-2.0
#pragma once

/// @file
/// Error values of the library. Every fallible operation returns
/// `trelm::Result<T>`, which is `std::expected<T, trelm::Error>`; no exception
/// crosses the public API.
///
/// @code
/// auto hash = client->Assert(ctx, assertion);
/// if (!hash) {
///   if (auto* v = hash.error().As<trelm::ValidationError>()) std::puts(v->Field.c_str());
///   if (auto* api = hash.error().As<trelm::APIError>()) std::puts(api->Code.c_str());
///   std::puts(hash.error().Message().c_str());
/// }
/// @endcode

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "trelm/export.hpp"

namespace trelm {

/// A record that failed `Assertion::Validate`. `Field` is the JSON key of the
/// offending field, `Message` says what is wrong.
struct TRELM_API ValidationError {
  std::string Field;    ///< the JSON key of the offending field
  std::string Message;  ///< what is wrong with it

  /// "trelm validation error: <Field> - <Message>".
  [[nodiscard]] std::string Error() const;
};

/// The service answered with an HTTP status of 400 or more.
/// `Code` is the service's error code ("UNKNOWN" when the error body was not
/// usable), `Message` its message (or the raw body in that case).
struct TRELM_API APIError {
  std::int64_t StatusCode = 0;  ///< the HTTP status, 400 or more
  std::string Code;             ///< the service's error code, or "UNKNOWN"
  std::string Message;          ///< the service's message, or the raw body

  /// "trelm API error [<StatusCode>]: <Code> - <Message>".
  [[nodiscard]] std::string Error() const;
};

/// The caller's `Context` ended the operation: it was cancelled, or its
/// deadline passed. Reached through the wrapping error with `As<ContextError>()`.
struct TRELM_API ContextError {
  /// How the context ended.
  enum class Kind {
    Canceled,          ///< its `CancelHandle` (or a parent's, or a stop token) fired
    DeadlineExceeded,  ///< its deadline passed
  };
  Kind Reason = Kind::Canceled;  ///< how the context ended

  /// "context canceled" or "context deadline exceeded".
  [[nodiscard]] std::string Error() const;
};

/// Why `VerifySignature` refused a signature entry.
struct TRELM_API SignatureError {
  /// The reason of the refusal.
  enum class Kind {
    MalformedAgentID,    ///< the agent id is not 64 hex characters
    MalformedSignature,  ///< the signature is not 128 hex characters
    DigestFailed,        ///< the digest could not be computed; the cause says why
    Mismatch,            ///< well-formed, but not a signature of the digest by that agent
  };
  Kind Reason = Kind::Mismatch;  ///< why the signature was refused
  std::string Message;           ///< the reason in words

  /// "trelm: signature check failed: <Message>".
  [[nodiscard]] std::string Error() const;
};

/// What kind of failure an `Error` is, for callers that decide what to do
/// next (retry, fix the input, give up) without parsing its text. Every error
/// the library makes carries exactly one kind, and a given failure always
/// has the same kind; wrapping keeps the cause's kind.
enum class ErrorKind {
  Other,       ///< none of those below; also an `Error::New` without a kind
  Validation,  ///< the record was refused before anything was signed or sent (`ValidationError`)
  API,         ///< the service answered with a status of 400 or more (`APIError`)
  Transport,   ///< no answer: resolving, connecting, sending or reading failed
  Timeout,     ///< the whole-request time-out or the context's deadline passed
  Canceled,    ///< the caller's context was cancelled
  Decode,      ///< an answer came but its body could not be read as the expected record
  Signer,      ///< the signer could not sign (ssh-agent, callback, key material)
  Signature,   ///< a signature did not verify (`SignatureError`)
  TLS,         ///< the TLS handshake or the peer's certificate failed verification
  LocalFile,   ///< a local file (key, passphrase, CA, certificate) could not be read or written
};

/// The kind's name in lower case, e.g. "transport"; "other" for an unknown value.
[[nodiscard]] TRELM_API std::string_view ErrorKindName(ErrorKind kind);

namespace detail {
struct ErrorNode;
}

/// An immutable error value. Copies share one node, so a copy prints exactly
/// what the original prints. The text is computed from the fields.
///
/// @par Thread Safety
/// Immutable; any number of threads may read one `Error` at once.
class TRELM_API Error {
 public:
  /// An error holding the record `e`; `As` finds it.
  Error(ValidationError e);  // NOLINT(google-explicit-constructor): `return
                             // std::unexpected(ValidationError{...})`
  /// @copydoc Error(ValidationError)
  Error(APIError e);  // NOLINT(google-explicit-constructor)
  /// @copydoc Error(ValidationError)
  Error(ContextError e);  // NOLINT(google-explicit-constructor)
  /// @copydoc Error(ValidationError)
  Error(SignatureError e);  // NOLINT(google-explicit-constructor)

  /// A leaf error whose message is `text`, as given; its kind is `Other`.
  [[nodiscard]] static Error New(std::string text);
  /// A leaf error of `kind` whose message is `text`, as given.
  [[nodiscard]] static Error New(ErrorKind kind, std::string text);
  /// "trelm: <what>: " + the cause's message; the cause stays reachable.
  [[nodiscard]] static Error Wrap(std::string_view what, Error cause);
  /// As `Wrap(what, cause)`, of `kind` when the cause's kind is `Other`
  /// (e.g. an error that a caller's callback made with `New(text)`), else of
  /// the cause's kind.
  [[nodiscard]] static Error Wrap(ErrorKind kind, std::string_view what, Error cause);
  /// A typed record with a cause: its own text, ": ", then the cause's message.
  [[nodiscard]] static Error WithCause(SignatureError e, Error cause);

  /// The kind of failure: the record's own for a `ValidationError`
  /// (`Validation`), an `APIError` (`API`), a `ContextError` (`Canceled` or
  /// `Timeout`) and a `SignatureError` (`Signature`); a wrapping error has its
  /// cause's kind (or the kind it was made with, for a cause of kind
  /// `Other`); a leaf the kind it was made with.
  [[nodiscard]] ErrorKind Kind() const;

  /// The full message, the causes' messages included.
  [[nodiscard]] std::string Message() const;
  /// The wrapped cause, or null for a leaf.
  [[nodiscard]] const Error* Unwrap() const;

  /// The first record of type `T` along the chain of causes, starting with
  /// this error itself, or null. `T` is one of the four records above.
  template <class T>
  [[nodiscard]] const T* As() const {
    for (const Error* e = this; e != nullptr; e = e->Unwrap()) {
      if (const T* p = e->Own(static_cast<const T*>(nullptr))) return p;
    }
    return nullptr;
  }

 private:
  // Made only inside the library; TRELM_NO_EXPORT keeps this constructor,
  // which names an internal type, out of the shared library's ABI.
  TRELM_NO_EXPORT explicit Error(std::shared_ptr<const detail::ErrorNode> node);
  [[nodiscard]] const ValidationError* Own(const ValidationError*) const;
  [[nodiscard]] const APIError* Own(const APIError*) const;
  [[nodiscard]] const ContextError* Own(const ContextError*) const;
  [[nodiscard]] const SignatureError* Own(const SignatureError*) const;

  std::shared_ptr<const detail::ErrorNode> node;
};

/// The result of every fallible operation.
template <class T>
using Result = std::expected<T, Error>;

}  // namespace trelm
