// The MySQL store: opens the handle named by a store name from that name's settings.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/sql/sql.h"

namespace varnholt::xdb {

// Writes "Initializing mysql Client... <tag> <settings without password> " on the plain line
// log and returns "user:password@tcp(addr)/db?charset=x" from the keys under `tag`.
std::string genFmt(std::string_view tag);

// The pool's deadlines and cap from "<tag>.connect_timeout", "<tag>.read_timeout",
// "<tag>.write_timeout", "<tag>.pool_timeout" (durations, <= 0: no limit of our own) and
// "<tag>.max_open" (connections for the whole service, 0: no limit); a missing or empty key
// keeps the default of sql::Options (10s, 5s, 5s, 5s, 64).
// "<tag>.node_check_interval" (a duration; empty or <= 0: no check) sets the node check of
// sql::Options: the handle then uses only the first healthy node of "<tag>.addr".
sql::Options Options(std::string_view tag);

// The handle for the reads that may go to any synced node: with "<tag>.read_addr" (a list of
// "host:port"), a handle over those addresses followed by those of "<tag>.addr" not among
// them, each connection with "<tag>.wsrep_sync_wait" (1 when unset or 0, so a read sees every
// write the cluster has committed), the same node check and limits as Options(tag). Without
// the key: an empty handle (the caller reads through the writer). A failure to open ends the
// process as Register does.
sql::Db RegisterReads(std::string_view tag);

// Opens the handle (server version query and ping) with Options(tag) and sets its idle and
// lifetime limits from "<tag>.maxidletime" and "<tag>.maxlifetime" (<= 0: no limit). A failure ends
// the process with exit status 2 and the client's error text on standard error, so the result
// always holds the handle.
Result<sql::Db> Register(std::string_view tag);

}  // namespace varnholt::xdb
