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
sql::Options Options(std::string_view tag);

// Opens the handle (server version query and ping) with Options(tag) and sets its idle and
// lifetime limits from "<tag>.maxidletime" and "<tag>.maxlifetime" (<= 0: no limit). A failure ends
// the process with exit status 2 and the client's error text on standard error, so the result
// always holds the handle.
Result<sql::Db> Register(std::string_view tag);

}  // namespace varnholt::xdb
