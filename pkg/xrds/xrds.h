// The Redis store: makes the client named by a store name from that name's settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/xconf/settings.h"
#include "platform/base/error.h"
#include "platform/redis/redis.h"

namespace varnholt::xrds {

// A client together with the error of its first PING (none when the server answered).
struct Registered {
  redis::Client client;
  Status err;
};

// Connection limits; zero or negative takes the client's default (5 s each).
struct Timeouts {
  std::chrono::nanoseconds dial{0};   // opening a connection, AUTH and SELECT included
  std::chrono::nanoseconds read{0};   // a reply
  std::chrono::nanoseconds write{0};  // sending a command
};

// Where the primary is found (Sentinels and the name, when both are set; else the address as
// it is) and how many replicas a token write waits for.
struct Failover {
  std::vector<std::string> addrs;  // host:port of each Sentinel, asked in turn
  std::string master_name;
  int64_t min_replicas_ack = 0;  // replicas a token write must reach (WAIT); 0: none
};

// Creates the client (poolsize 0: the client's default) and sends one PING, waiting at most
// 10 s for its answer ("redis ping <addr>: no answer within 10s"). A non-empty `store` names
// the client in /metrics: the address its connections go to and the changes of that address
// (varnholt_store_address, varnholt_store_failovers_total).
Registered connRds(std::string_view Addr, std::string_view Pwd, int64_t db, int64_t poolsize,
                   const Timeouts& timeouts = {}, const Failover& failover = {},
                   std::string_view store = {});

// Writes "Initializing Redis Client... <tag> <the file's settings under tag, without password> "
// on the plain line log, then connRds with addr, password, db, poolsize, the limits
// dial_timeout, read_timeout, write_timeout, and sentinels with master_name and
// min_replicas_ack of `s`; the client shows in /metrics under `tag`. A
// PING failure comes back as "connRds err:<ping error> <tag>", with the client. After a PING
// that was answered, a min_replicas_ack above the replicas the primary has connected (INFO
// replication) gives a "config warning:" line on the plain line log; replicas may still be
// starting, so it is not an error.
Registered Register(std::string_view tag, const xconf::RedisSettings& s);

// The "connected_slaves:" count of an INFO replication answer; -1 when it has none.
int64_t ConnectedReplicas(std::string_view info);

}  // namespace varnholt::xrds
