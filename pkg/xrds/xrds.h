// The Redis store: makes the client named by a store name from that name's settings.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/base/error.h"
#include "platform/redis/redis.h"

namespace varnholt::xrds {

// A client together with the error of its first PING (none when the server answered).
struct Registered {
  redis::Client client;
  Status err;
};

// Creates the client (poolsize 0: the client's default; no read time limit) and sends one PING,
// waiting at most 10 s for its answer ("redis ping <addr>: no answer within 10s").
Registered connRds(std::string_view Addr, std::string_view Pwd, int64_t db, int64_t poolsize);

// Writes "Initializing Redis Client... <tag> <settings without password> " on the plain line
// log, then connRds with "<tag>.addr", "<tag>.password", "<tag>.db", "<tag>.poolsize". A PING
// failure comes back as "connRds err:<ping error> <tag>", with the client.
Registered Register(std::string_view tag);

}  // namespace varnholt::xrds
