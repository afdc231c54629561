// The names of the platform client that the platform embedding and rerank engines use: the
// connected account's client from the session slot, its JSON call, the outcome classes of its
// failures and its request journal.
#pragma once

#include <string_view>

#include "infra/platform_client/catalog_records.h"
#include "infra/platform_client/platform_client.h"
#include "infra/platform_client/platform_session.h"

namespace lorvex::embedding {

inline constexpr std::string_view kPlatformEmbeddingsPath = "/api/v1/lorvex/platform/embeddings";

using platform_client::AccountCatalogItem;
using platform_client::classify_platform_outcome;
using platform_client::current_platform_session;
using platform_client::journal_set_state;
using platform_client::platform_json_call;
using platform_client::platform_request_state_name;
using platform_client::PlatformCallError;
using platform_client::PlatformClient;
using platform_client::PlatformOutcome;
using platform_client::PlatformRequestJournal;
using platform_client::PlatformRequestState;
using platform_client::set_platform_session;
using platform_client::SharedPlatformClient;

}  // namespace lorvex::embedding
