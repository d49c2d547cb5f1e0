// The operators' side of the service, served only on the admin listener: the credential check,
// player look-up, token revocation and the console page. Every call but the page's own files is
// audited (internal/admin/audit.h).
//
// Answers are JSON: an object on success, {"error":"<text>"} with a 4xx/5xx status otherwise.
#pragma once

#include <string>

#include "internal/conf/conf.h"
#include "platform/http/context.h"

namespace varnholt::admin {

// The header that names the operator behind a call; every API call must carry it.
inline constexpr std::string_view kOperatorHeader = "X-Operator";

// Middleware of the API routes: with a non-empty `credential`, "Authorization: Bearer <it>"
// (compared in constant time) or 401; then the operator's name (1-64 printable characters) or
// 400. A refused call is audited as such.
http::Handler Guard(const conf::Stores& stores, std::string credential);

// GET /admin/v1/player?openid=|uuid=|order=|transaction=: the player's row, live tokens, latest
// orders with their settlement, latest ledger rows.
void LookupPlayer(http::Context& c, const conf::Stores& stores);
// POST /admin/v1/player/revoke-tokens {"openid":..}: ends every token of the player.
void RevokePlayerTokens(http::Context& c, const conf::Stores& stores);

// POST /admin/v1/player/adjust {"openid","amount","reason","request_id"}: one ledger row with
// reason "adjustment" and "<operator>: <reason>" as its reference; never below 0.
void AdjustBalance(http::Context& c, const conf::Stores& stores);
// GET /admin/v1/ledger.csv?openid= | ?from=&to=: the ledger rows as CSV.
void LedgerCsv(http::Context& c, const conf::Stores& stores);

// GET / and GET /console.js: the console page, from the binary.
void ConsolePage(http::Context& c);
void ConsoleScript(http::Context& c);

// Answers {"error": text} with `code`.
void AnswerError(http::Context& c, int code, std::string_view text);

}  // namespace varnholt::admin
