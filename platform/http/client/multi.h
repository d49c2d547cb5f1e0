// Transfers on the multi handle of the calling I/O loop. Asio stays inside multi.cc.
#pragma once

#include <curl/curl.h>

#include "platform/async/async.h"

namespace varnholt::httpclient::detail {

// Runs `easy` (set up, in no multi handle) on the multi handle of async::ThisLoop(), created on
// the loop's first call; only the calling coroutine waits. Gives up at `give_up`, which should
// lie beyond the transfer's own CURLOPT_TIMEOUT_MS, with CURLE_OPERATION_TIMEDOUT. Call it on a
// coroutine only.
CURLcode PerformOnLoop(CURL* easy, async::Deadline give_up);

}  // namespace varnholt::httpclient::detail
