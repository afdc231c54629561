// Provider code reads keys through the shared secret-reader interface; these names keep the
// provider store's spelling.
#pragma once

#include "infra/common/secret_reader.h"

namespace lorvex::providers {

using common::kProviderSecretService;
using common::provider_secret_reference;
using common::SecretReader;
using common::SecretReadError;
using common::SecretReference;

}  // namespace lorvex::providers
