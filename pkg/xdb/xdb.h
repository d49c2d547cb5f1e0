// The MySQL store: opens the handle named by a store name from that name's settings.
#pragma once

#include <string>
#include <string_view>

#include "pkg/xconf/settings.h"
#include "platform/base/error.h"
#include "platform/sql/sql.h"

namespace varnholt::xdb {

// Writes "Initializing mysql Client... <tag> <the file's settings under tag, without password> "
// on the plain line log and returns "user:password@tcp(addr)/db?charset=x" from `s`.
std::string genFmt(std::string_view tag, const xconf::MysqlSettings& s);

// The pool's deadlines and cap from connect_timeout, read_timeout, write_timeout, pool_timeout
// (durations, <= 0: no limit of our own) and max_open (connections for the whole service, 0: no
// limit); one not given keeps the default of sql::Options (10s, 5s, 5s, 5s, 64).
// node_check_interval (a duration; not given or <= 0: no check) sets the node check of
// sql::Options: the handle then uses only the first healthy node of addr. The store shows in
// /metrics under `tag`.
sql::Options Options(std::string_view tag, const xconf::MysqlSettings& s);

// Opens the handle (server version query and ping) with Options and sets its idle and lifetime
// limits from maxidletime and maxlifetime (<= 0: no limit). A failure ends the process with exit
// status 2 and the client's error text on standard error, so the result always holds the handle.
Result<sql::Db> Register(std::string_view tag, const xconf::MysqlSettings& s);

// The handle for the reads that may go to any synced node: with read_addr (a list of
// "host:port"), a handle over those addresses followed by those of addr not among them, each
// connection with wsrep_sync_wait (1 when unset or 0, so a read sees every write the cluster has
// committed), the same node check and limits as Options. Without read_addr: an empty handle (the
// caller reads through the writer). A failure to open ends the process as Register does.
sql::Db RegisterReads(std::string_view tag, const xconf::MysqlSettings& s);

}  // namespace varnholt::xdb
