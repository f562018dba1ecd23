#pragma once

/// @file
/// Everything of the library in one include.

#include "trelm/assertion.hpp"
#include "trelm/client.hpp"
#include "trelm/context.hpp"
#include "trelm/errors.hpp"
#include "trelm/json.hpp"
#include "trelm/keyfile.hpp"
#include "trelm/query.hpp"
#include "trelm/signer.hpp"
#include "trelm/version.hpp"
