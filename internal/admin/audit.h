// The operators' audit trail: one row in `admin_audit` and one log line for every call on the
// admin listener, whatever its outcome.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/context.h"
#include "platform/sql/sql.h"

namespace varnholt::admin {

struct AuditEntry {
  std::string operator_name;  // as the caller named itself ("X-Operator")
  std::string action;         // "player.lookup", "tokens.revoke", ...
  std::string target;         // the player's openid, or what was searched
  std::string arguments;      // JSON object, secrets and identity data already masked
  std::string outcome;        // "ok", or what went wrong
  std::string peer;           // the caller's socket address
};

// Writes the log line "admin audit" (every field), then inserts the row. The line is written
// even when the row cannot be, so the trail survives a database outage in the log; the insert's
// error is returned.
Status Audit(const sql::Db& db, const AuditEntry& entry);

// A secret or identifying text as it may be kept: "****" and its last 4 characters ("****" for
// 4 or fewer), like identity numbers in the logs.
std::string MaskSecret(std::string_view text);

}  // namespace varnholt::admin
