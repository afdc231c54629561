// The platform session slot: the process-wide shared client of the connected platform account,
// or nothing. Connecting the account stores a new client (replacing the old one whole);
// disconnecting empties the slot. Readers copy the reference under the slot's mutex and work on
// their copy without it, so a client stays usable by calls already running after it was
// replaced. An empty slot means "not connected"; each caller reports that in its own words.
#pragma once

#include "infra/platform_client/platform_client.h"

namespace lorvex::platform_client {

// Stores the client (none: disconnected).
void set_platform_session(SharedPlatformClient client);
// The connected account's client, or none.
SharedPlatformClient current_platform_session();

}  // namespace lorvex::platform_client
