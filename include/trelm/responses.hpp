// SPDX-License-Identifier: Apache-2.0
#pragma once

/// @file
/// The records of the service's success answers: a submission's and the
/// health request's. (A query's result is in `trelm/query.hpp`.)
///
/// @code
/// if (auto created = client->Submit(ctx, assertion)) {
///   std::printf("%s: %s\n", created->Hash.c_str(), created->Status.c_str());  // "created"
/// }
/// if (auto health = client->Health(ctx)) {
///   std::printf("%llu stored\n", static_cast<unsigned long long>((*health)->AssertionsCount));
/// }
/// @endcode

#include <cstdint>
#include <string>

#include "trelm/export.hpp"

namespace trelm {

/// The success body of a submission.
struct TRELM_API CreateResponse {
  std::string Hash;    ///< the stored assertion's hash
  std::string Status;  ///< the service's word for the outcome: "created" or "exists"
  /// The HTTP status of the answer (e.g. 201 or 200); not part of the body,
  /// so 0 in a record decoded from JSON text.
  std::int64_t StatusCode = 0;

  friend bool operator==(const CreateResponse&, const CreateResponse&) = default;
};

/// The success body of a health request.
struct TRELM_API HealthResponse {
  std::string Status;                 ///< the service's state
  std::string Version;                ///< the service's version
  std::uint64_t AssertionsCount = 0;  ///< how many assertions it stores

  friend bool operator==(const HealthResponse&, const HealthResponse&) = default;
};

}  // namespace trelm
