#include <chrono>
#include <string>

#include "internal/admin/admin.h"
#include "internal/admin/call.h"
#include "internal/data/ledger.h"
#include "internal/data/user.h"
#include "platform/http/json_writer.h"
#include "platform/text/utf8.h"

namespace varnholt::admin {
namespace {

constexpr size_t kMaxReason = 200;
constexpr size_t kMaxRequestId = 48;
// A repeated confirmation (a double click, a retried call) within this time applies nothing.
constexpr std::chrono::hours kReplayWindow{24};
// The ledger row's reference column.
constexpr size_t kReferenceBytes = 255;

bool ValidRequestId(std::string_view id) {
  if (id.size() > kMaxRequestId) return false;
  for (char ch : id) {
    const bool ok = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') ||
                    (ch >= 'A' && ch <= 'Z') || ch == '-' || ch == '_';
    if (!ok) return false;
  }
  return true;
}

bool ValidReason(std::string_view s) {
  if (s.empty() || s.size() > kMaxReason) return false;
  for (size_t i = 0; i < s.size();) {
    const size_t len = text::Utf8Sequence(s, i);
    if (len == 0 || static_cast<unsigned char>(s[i]) < 0x20) return false;
    i += len;
  }
  return true;
}

// "<operator>: <reason>", cut to the column on a character boundary.
std::string Reference(const std::string& op, const std::string& why) {
  std::string out = op + ": ";
  for (size_t i = 0; i < why.size();) {
    const size_t len = text::Utf8Sequence(why, i);
    if (out.size() + len > kReferenceBytes) break;
    out.append(why, i, len);
    i += len;
  }
  return out;
}

}  // namespace

void AdjustBalance(http::Context& c, const conf::Stores& stores) {
  AuditEntry e = StartEntry(c, "balance.adjust");
  const auto body = JsonBody(c);
  if (!body) return Finish(c, stores, e, 400, "the body must be a JSON object");
  e.target = TextOf(*body, "openid");
  const std::string why = TextOf(*body, "reason");
  const std::string request_id = TextOf(*body, "request_id");
  const boost::json::value* amount_v = body->if_contains("amount");
  const bool whole = amount_v != nullptr && amount_v->is_int64();
  const int64_t amount = whole ? amount_v->get_int64() : 0;
  http::JsonWriter args;
  args.BeginObject().Key("amount");
  if (whole) {
    args.Int(amount);
  } else {
    args.Null();
  }
  args.Key("reason").String(why).Key("request_id").String(request_id).EndObject();
  e.arguments = args.Take();

  if (e.target.empty()) return Finish(c, stores, e, 400, "give the player's openid");
  if (!whole || amount == 0) {
    return Finish(c, stores, e, 400, "amount must be a whole number of beans other than 0");
  }
  if (!ValidReason(why)) {
    return Finish(c, stores, e, 400, "give a reason (1-200 characters, no control characters)");
  }
  if (!ValidRequestId(request_id)) {
    return Finish(c, stores, e, 400, "request_id: up to 48 letters, digits, '-' or '_'");
  }

  data::User user;
  user.Openid = e.target;
  Status found = user.One(stores.db);
  if (sql::LookupFailed(found)) return Finish(c, stores, e, 503, "database: " + found.error().text);
  if (user.Id == 0) return Finish(c, stores, e, 404, "no player found");

  const std::string key = request_id.empty() ? "" : "admin:" + request_id;
  auto change =
      data::ChangeBeansAs(stores.db, user.Id, user.Openid, amount, data::reason::kAdjustment,
                          Reference(e.operator_name, why), key, kReplayWindow);
  if (!change.ok()) return Finish(c, stores, e, 503, "database: " + change.error().text);
  using Outcome = data::BeanChange::Outcome;
  switch (change->outcome) {
    case Outcome::kApplied:
    case Outcome::kReplayed: {
      e.outcome = (change->outcome == Outcome::kReplayed ? "ok (repeated request): balance "
                                                         : "ok: balance ") +
                  std::to_string(change->balance);
      http::JsonWriter w;
      w.BeginObject()
          .Key("openid")
          .String(e.target)
          .Key("amount")
          .Int(amount)
          .Key("balance")
          .Uint(change->balance)
          .Key("repeated")
          .Bool(change->outcome == Outcome::kReplayed)
          .EndObject();
      return Finish(c, stores, e, 200, w.Take());
    }
    case Outcome::kUnchanged:
      return Finish(
          c, stores, e, 409,
          "refused: the balance is " + std::to_string(user.Bean) + " beans and may not go below 0");
    case Outcome::kKeyReused:
      return Finish(c, stores, e, 409, "refused: request_id was used for another amount");
    case Outcome::kKeyExpired:
      return Finish(c, stores, e, 409, "refused: request_id was used more than a day ago");
  }
}

}  // namespace varnholt::admin
