// libcurl's global state, set up once for the whole process by whichever module makes
// the first transfer (the updater, the agent-run client).
#pragma once

namespace tessaryn {

// Calls curl_global_init once; later calls return at once. Thread-safe.
void curl_global_once();

}  // namespace tessaryn
