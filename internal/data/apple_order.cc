/*
 * Stores and loads App Store purchase orders, and makes order creation repeatable under a client's
 * retry key. CreateKeyedOrder writes the key row and the order row in one transaction. When a try
 * hits a duplicate or its answer is lost, FindKey reads back what the key already holds, and that
 * decides between a replay, a refusal and another try. Plain loads and saves go through the one
 * shared table mapping.
 */
#include "internal/data/apple_order.h"

#include "pkg/orderid/orderid.h"
#include "platform/sql/record.h"
#include "platform/sql/retry.h"
#include "platform/text/form.h"

namespace varnholt::data {
namespace {

const sql::Mapping<AppleOrder>& Map() {
  static const sql::Mapping<AppleOrder> m("apple_order");
  return m;
}

// The key's order as stored, read on a connection that sees every committed write.
Result<std::optional<KeyedOrder>> FindKey(const sql::Db& db, const AppleOrder& order,
                                          uint64_t user_id, std::string_view key,
                                          std::chrono::seconds window,
                                          const SourceLocation& where) {
  // The join returns a row only when both the key and its order exist, so a missing half counts as
  // no key at all. The database does both comparisons and the age check, which keeps the window on
  // its clock alone.
  Result<sql::Rows> rows = sql::QueryCommitted(
      db,
      "SELECT k.`order_id`, o.`award` = ? AND o.`url` = ?, k.`created_at` >= NOW() - INTERVAL ? "
      "SECOND FROM `apple_order_key` k JOIN `apple_order` o ON o.`order_id` = k.`order_id` "
      "WHERE k.`user_id` = ? AND k.`idempotency_key` = ?",
      {order.Award, order.Url, static_cast<int64_t>(window.count()), user_id, key},
      std::chrono::seconds(10), where);
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return std::optional<KeyedOrder>();
  const sql::Row& r = rows->rows[0];
  KeyedOrder found{KeyedOrder::Outcome::kReplayed, r[0].value_or("")};
  // A mismatch is tested before age, so an old key sent with another award or url reports
  // kKeyReused, not kKeyExpired. With a 60 second window, a matching key stored 100 seconds ago
  // gives "1" then "0", hence kKeyExpired.
  if (r[1] != "1") {
    found.outcome = KeyedOrder::Outcome::kKeyReused;
  } else if (r[2] != "1") {
    found.outcome = KeyedOrder::Outcome::kKeyExpired;
  }
  return std::optional<KeyedOrder>(found);
}

}  // namespace

Result<KeyedOrder> CreateKeyedOrder(const sql::Db& db, AppleOrder& order, uint64_t user_id,
                                    std::string_view key, std::chrono::seconds window,
                                    SourceLocation where) {
  constexpr std::string_view kScript =
      "START TRANSACTION;"
      "INSERT INTO `apple_order_key` (`user_id`,`idempotency_key`,`order_id`) VALUES (?,?,?);"
      "INSERT INTO `apple_order` (`order_id`,`award`,`status`,`url`,`openid`) "
      "VALUES (?,?,?,?,?);"
      "COMMIT";
  // Kept outside the callbacks so that it survives from one try to the next and limits renumbering
  // to once per call.
  bool renumbered = false;
  bool duplicate = false;  // the last try ran into a unique key
  return sql::RetryWrite<KeyedOrder>(
      [&](sql::WriteTry& t) -> Result<KeyedOrder> {
        // Must be set before the script is sent: if the connection drops after that, nobody here
        // can tell whether the COMMIT ran.
        t.committing = true;  // COMMIT travels with the script
        Result<std::vector<sql::StepResult>> r =
            db.Script(kScript,
                      {user_id, key, order.OrderId, order.OrderId, order.Award, order.Status,
                       order.Url, order.Openid},
                      where);
        if (!r.ok()) {
          // The key's row (an earlier request, or our own earlier try) or the order number.
          duplicate = t.look = r.Is(ErrorKind::kDuplicate);
          return r.error();
        }
        // Results are indexed by statement: 0 is START TRANSACTION, 1 the key row, 2 the order
        // row, whose insert id becomes Id.
        order.Id = static_cast<int64_t>((*r)[2].insert_id);
        return KeyedOrder{KeyedOrder::Outcome::kCreated, order.OrderId};
      },
      [&](KeyedOrder& out) -> Result<bool> {
        Result<std::optional<KeyedOrder>> found = FindKey(db, order, user_id, key, window, where);
        if (!found.ok()) return found.error();
        if (!found->has_value()) {
          // Not the key: another instance drew the same order number. Draw a new one, once.
          if (duplicate && !renumbered) {
            renumbered = true;
            // The write callback holds `order` by reference, so the next try sends the new number
            // in both rows and the caller sees it too.
            order.OrderId = orderid::Generate(std::chrono::system_clock::now());
          }
          return false;
        }
        out = **found;
        // Our own number under the key: this very order committed unseen.
        if (out.order_id == order.OrderId) out.outcome = KeyedOrder::Outcome::kCreated;
        return true;
      });
}

::varnholt::Status AppleOrder::One(const sql::Db& db, SourceLocation where) {
  static const std::string sql = Map().FirstSql("order_id = ?");
  return Map().First(db, *this, sql, {OrderId}, where);
}

::varnholt::Status AppleOrder::Save(const sql::Db& db, SourceLocation where) {
  return Map().Save(db, *this, where);
}

text::Value AppleOrder::Form(bool by_reference) const { return text::FormOf(*this, by_reference); }

}  // namespace varnholt::data
