/*
 * Answers two admin calls about a single player: a look-up and the ending of login tokens. The
 * look-up turns its search into an openid, then reads the user row, orders, ledger rows and live
 * token count, and writes them as one JSON object. No part of that object is sent until the last
 * read has succeeded; a failed read gives 503. Both calls open an audit entry first and leave
 * through Finish, so refused and failed calls are recorded as well. The entry's target is filled
 * in as soon as it is known.
 */
#include <string>
#include <vector>

#include "internal/admin/admin.h"
#include "internal/admin/audit.h"
#include "internal/admin/call.h"
#include "internal/data/ledger.h"
#include "lib/applog/applog.h"
#include "pkg/xctx/xctx.h"
#include "pkg/xmd5/xmd5.h"
#include "platform/http/json_writer.h"

namespace varnholt::admin {
namespace {

// Latest orders shown with a player.
constexpr int kOrdersShown = 50;
// Latest ledger rows shown with a player.
constexpr size_t kLedgerShown = 50;

// A NULL column and an index past the row's end both give "", so use the optional itself where
// NULL must stay distinct, as WriteOrders does.
std::string Cell(const sql::Row& row, size_t i) {
  return i < row.size() && row[i] ? *row[i] : std::string();
}

struct Search {
  std::string by;     // openid, uuid, order, transaction
  std::string value;  // as given
};

// The openid the search names: empty when nothing matches.
Result<std::string> FindOpenid(const sql::Db& db, const Search& s) {
  // An openid is handed back without checking that it exists; the user query in LookupPlayer
  // settles that.
  if (s.by == "openid") return s.value;
  // A player's openid is the MD5 of the device id, so this search needs no query.
  if (s.by == "uuid") return xmd5::GetMD5Encode(s.value);
  // Anything other than "order" is taken as a transaction id here, so the caller has to limit `by`
  // to the four known words.
  Result<sql::Rows> rows =
      s.by == "order"
          ? db.Query("SELECT openid FROM apple_order WHERE order_id = ? ORDER BY id LIMIT 1",
                     {s.value})
          : db.Query(
                "SELECT o.openid FROM apple_transaction t JOIN apple_order o ON o.order_id = "
                "t.order_id WHERE t.transaction_id = ? LIMIT 1",
                {s.value});
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return std::string();
  return Cell(rows->rows[0], 0);
}

void WritePlayer(http::JsonWriter& w, const sql::Row& row) {
  // The indexes follow the column order of the user query in LookupPlayer: id, openid, nickname,
  // bean, is_auth. Reordering that SELECT means changing them here.
  uint64_t id = 0;
  uint64_t bean = 0;
  int64_t is_auth = 0;
  (void)sql::ScanUint(row[0], id);
  (void)sql::ScanUint(row[3], bean);
  (void)sql::ScanInt(row[4], is_auth);
  w.BeginObject()
      .Key("id")
      .Uint(id)
      .Key("openid")
      .String(Cell(row, 1))
      .Key("nickname")
      .String(Cell(row, 2))
      .Key("bean")
      .Uint(bean)
      .Key("is_auth")
      .Int(is_auth)
      .EndObject();
}

// "[15,<beans>]" gives the beans; anything else 0.
int64_t AwardBeans(const std::string& award) {
  // For "[15,600]" the digits after the first comma are read up to the "]", which gives 600. A
  // blank or a minus sign right after the comma gives 0.
  const size_t comma = award.find(',');
  if (comma == std::string::npos) return 0;
  int64_t v = 0;
  for (size_t i = comma + 1; i < award.size() && award[i] >= '0' && award[i] <= '9'; ++i) {
    // Stops before the multiplication could overflow: up to this bound, v * 10 + 9 still fits in
    // an int64_t. A larger number counts as 0.
    if (v > (INT64_MAX - 9) / 10) return 0;
    v = v * 10 + (award[i] - '0');
  }
  return v;
}

void WriteOrders(http::JsonWriter& w, const sql::Rows& rows) {
  w.BeginArray();
  // Columns in the order of the orders query: order_id, award, status, transaction_id, the
  // transaction's created_at, refund reason. The last three are NULL for an order without a
  // transaction.
  for (const sql::Row& r : rows.rows) {
    int64_t status = 0;
    (void)sql::ScanInt(r[2], status);
    const std::string award = Cell(r, 1);
    w.BeginObject()
        .Key("order_id")
        .String(Cell(r, 0))
        .Key("award")
        .String(award)
        .Key("beans")
        .Int(AwardBeans(award))
        .Key("status")
        .Int(status)
        .Key("settled")
        .Bool(status == 1)
        .Key("transaction_id");
    // An order without a transaction gets null, not "", so a reader of the JSON can tell the two
    // apart.
    if (r[3]) {
      w.String(*r[3]);
    } else {
      w.Null();
    }
    w.Key("settled_at");
    if (r[4]) {
      w.String(*r[4]);
    } else {
      w.Null();
    }
    // The latest refund event of the settling transaction, from the ledger.
    w.Key("refund");
    if (r[5]) {
      // The ledger's "refund" is shown as "refunded"; the other reason the query lets through,
      // "refund reversed", is passed on unchanged.
      w.String(*r[5] == "refund" ? "refunded" : *r[5]);
    } else {
      w.Null();
    }
    w.EndObject();
  }
  w.EndArray();
}

void WriteLedger(http::JsonWriter& w, const std::vector<data::LedgerRow>& rows) {
  w.BeginArray();
  // The delta is kept as text and goes out raw, as a JSON number. An empty one would leave the key
  // without a value and break the JSON, hence the "0".
  for (const data::LedgerRow& r : rows) {
    w.BeginObject()
        .Key("id")
        .String(r.Id)
        .Key("created_at")
        .String(r.CreatedAt)
        .Key("delta")
        .Raw(r.Delta.empty() ? "0" : r.Delta)
        .Key("balance")
        .Uint(r.Balance)
        .Key("reason")
        .String(r.Reason)
        .Key("reference")
        .String(r.Reference)
        .Key("idempotency_key")
        .String(r.IdempotencyKey)
        .Key("instance_id")
        .Int(r.InstanceId)
        .Key("shortfall")
        .Uint(r.Shortfall)
        .EndObject();
  }
  w.EndArray();
}

}  // namespace

void LookupPlayer(http::Context& c, const conf::Stores& stores) {
  AuditEntry e = StartEntry(c, "player.lookup");
  Search s;
  // The first non-empty parameter in this order wins: with both uuid and order given, the uuid is
  // searched and the order ignored.
  for (const char* by : {"openid", "uuid", "order", "transaction"}) {
    if (std::string_view v = c.Query(by); !v.empty()) {
      s = {by, std::string(v)};
      break;
    }
  }
  // A device id logs its player in, so the trail keeps only its end.
  const std::string shown = s.by == "uuid" ? MaskSecret(s.value) : s.value;
  http::JsonWriter args;
  args.BeginObject().Key("by").String(s.by).Key("value").String(shown).EndObject();
  e.arguments = args.Take();
  // Stands until the openid is found, so a failed search is still recorded under what was asked
  // for, masked in the case of a device id.
  e.target = shown;
  if (s.by.empty()) {
    return Finish(c, stores, e, 400, "give one of openid, uuid, order, transaction");
  }

  Result<std::string> openid = FindOpenid(stores.db, s);
  if (!openid.ok()) return Finish(c, stores, e, 503, "database: " + openid.error().text);
  // Reached when an order number or transaction id matches nothing. An openid or uuid without a
  // player gets past this and ends at the empty user row below.
  if (openid->empty()) return Finish(c, stores, e, 404, "no player found");
  e.target = *openid;

  auto player = stores.db.Query(
      "SELECT id, openid, nickname, bean, is_auth FROM user WHERE openid = ? ORDER BY id LIMIT 1",
      {*openid});
  if (!player.ok()) return Finish(c, stores, e, 503, "database: " + player.error().text);
  if (player->empty()) return Finish(c, stores, e, 404, "no player found");
  // The LEFT JOIN keeps orders that have no transaction yet. The limit is joined into the text
  // from a constant; the openid goes in as a parameter.
  auto orders = stores.db.Query(
      "SELECT o.order_id, o.award, o.status, t.transaction_id, t.created_at, (SELECT l.reason "
      "FROM bean_ledger l WHERE l.reference = t.transaction_id AND l.reason IN ('refund', "
      "'refund reversed') ORDER BY l.created_at DESC LIMIT 1) FROM apple_order o "
      "LEFT JOIN apple_transaction t ON t.order_id = o.order_id WHERE o.openid = ? "
      "ORDER BY o.id DESC LIMIT " +
          std::to_string(kOrdersShown),
      {*openid});
  if (!orders.ok()) return Finish(c, stores, e, 503, "database: " + orders.error().text);
  // The ledger is read by the numeric user id, unlike the orders and tokens, which go by openid.
  uint64_t user_id = 0;
  (void)sql::ScanUint(player->rows[0][0], user_id);
  auto ledger = data::LatestLedgerOfPlayer(stores.db, user_id, kLedgerShown);
  if (!ledger.ok()) return Finish(c, stores, e, 503, "database: " + ledger.error().text);
  auto live = xctx::LiveTokens(stores.rds, *openid);
  if (!live.ok()) return Finish(c, stores, e, 503, "redis: " + live.error().text);

  http::JsonWriter w;
  w.BeginObject().Key("player");
  WritePlayer(w, player->rows[0]);
  w.Key("live_tokens").Int(*live).Key("orders");
  WriteOrders(w, *orders);
  w.Key("ledger");
  WriteLedger(w, *ledger);
  w.EndObject();
  Finish(c, stores, e, 200, w.Take());
}

void RevokePlayerTokens(http::Context& c, const conf::Stores& stores) {
  AuditEntry e = StartEntry(c, "tokens.revoke");
  const auto body = JsonBody(c);
  // A body that is not a JSON object, a missing openid and one that is not a text all end up as
  // "", so the single check below covers the three cases.
  e.target = body ? TextOf(*body, "openid") : "";
  if (e.target.empty()) {
    return Finish(c, stores, e, 400, "give the player's openid: {\"openid\":\"...\"}");
  }
  auto revoked = xctx::RevokeTokens(stores.rds, e.target);
  if (!revoked.ok()) return Finish(c, stores, e, 503, "redis: " + revoked.error().text);
  // Set before Finish, which would otherwise record a plain "ok" without the count.
  e.outcome = "ok: " + std::to_string(*revoked) + " tokens ended";
  http::JsonWriter w;
  w.BeginObject().Key("openid").String(e.target).Key("revoked").Int(*revoked).EndObject();
  Finish(c, stores, e, 200, w.Take());
}

}  // namespace varnholt::admin
