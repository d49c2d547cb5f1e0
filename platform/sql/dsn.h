// The connection string "user:password@tcp(host:port)/dbname?charset=x&...".
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace varnholt::sql {

struct Address {
  std::string host = "127.0.0.1";  // an empty address means the local server over TCP
  unsigned port = 3306;
  std::string Text() const;  // "host:port", "[v6]:port"
};

struct Dsn {
  std::string user;
  std::string password;
  std::string host = "127.0.0.1";  // an empty address means the local server over TCP
  unsigned port = 3306;
  // Every address of the list in "tcp(a:1,b:2)", in order; host and port are the first.
  std::vector<Address> addrs;
  std::string db;
  std::string charset;  // empty: the client's default
  std::vector<std::pair<std::string, std::string>> params;
};

// The credentials end at the last "@tcp(", so a password may hold any character; the user
// name ends at the first ':'. The address ends at the next ')'. Texts are taken unescaped.
Result<Dsn> ParseDsn(std::string_view dsn);

}  // namespace varnholt::sql
