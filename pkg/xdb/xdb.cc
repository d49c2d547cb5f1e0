#include "pkg/xdb/xdb.h"

#include <cstdio>
#include <cstdlib>

#include "pkg/xconf/xconf.h"
#include "platform/log/plainlog.h"

namespace varnholt::xdb {
std::string genFmt(std::string_view tag) {
  log::Plainf("Initializing mysql Client... %s %v \n", std::string(tag),
              xconf::Printable(tag, {"password"}));
  return xconf::GetString(xconf::Key(tag, "username")) + ":" +
         xconf::GetString(xconf::Key(tag, "password")) + "@tcp(" +
         xconf::GetString(xconf::Key(tag, "addr")) + ")/" +
         xconf::GetString(xconf::Key(tag, "db")) +
         "?charset=" + xconf::GetString(xconf::Key(tag, "charset"));
}

Result<sql::Db> Register(std::string_view tag) {
  auto db = sql::Db::Open(genFmt(tag));
  if (!db.ok()) {
    // A start-up failure: nothing was started that needs stopping.
    std::fflush(nullptr);
    std::fprintf(stderr, "%s\n", db.error().text.c_str());
    std::fflush(stderr);
    std::_Exit(2);
  }
  db->SetConnMaxIdleTime(xconf::GetDuration(xconf::Key(tag, "maxidletime")));
  db->SetConnMaxLifetime(xconf::GetDuration(xconf::Key(tag, "maxlifetime")));
  return db;
}

}  // namespace varnholt::xdb
