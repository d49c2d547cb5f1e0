#include "internal/admin/audit.h"

#include <algorithm>

#include "lib/applog/applog.h"
#include "platform/text/utf8.h"

namespace varnholt::admin {
namespace {

// Column widths of the table; longer texts are cut so the row is never refused for its size.
constexpr size_t kShort = 64;
constexpr size_t kTarget = 255;
constexpr size_t kArguments = 4096;

// At most n bytes of whole UTF-8 characters; a byte that starts no valid character becomes "?"
// (the column's character set would refuse it).
std::string Cut(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const size_t len = text::Utf8Sequence(s, i);
    if (out.size() + std::max<size_t>(len, 1) > n) break;
    if (len == 0) {
      out += '?';
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace

std::string MaskSecret(std::string_view text) {
  if (text.size() <= 4) return "****";
  return "****" + std::string(text.substr(text.size() - 4));
}

Status Audit(const sql::Db& db, const AuditEntry& e) {
  applog::Infof("admin audit operator=%q action=%v target=%q arguments=%v outcome=%q peer=%v",
                e.operator_name, e.action, e.target, e.arguments, e.outcome, e.peer);
  auto done = db.Exec(
      "INSERT INTO admin_audit (operator, action, target, arguments, outcome, peer) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      {Cut(e.operator_name, kShort), Cut(e.action, kShort), Cut(e.target, kTarget),
       Cut(e.arguments, kArguments), Cut(e.outcome, kTarget), Cut(e.peer, kShort)});
  if (!done.ok()) return done.error();
  return Ok();
}

}  // namespace varnholt::admin
