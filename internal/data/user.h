// The review-mode player, table `user`, and the statements that change one column of it in
// place.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/fields.h"
#include "platform/base/source_location.h"
#include "platform/log/redact.h"
#include "platform/sql/sql.h"
#include "platform/text/value.h"

namespace varnholt::data {

struct User {
  uint64_t Id = 0;  // zero until the row exists
  std::string Token;
  std::string Openid;  // lookup key
  std::string Nickname;
  uint64_t Bean = 0;
  int64_t IsAuth = 0;

  std::string_view TableName() const { return "user"; }

  // The first row (by id) whose openid equals Openid ("openid = ?"). Every stored field comes
  // from the row, then Openid is set back to the asked text. Errors: "record not found" (the
  // record unchanged) or the database's.
  Status One(const sql::Db& db, SourceLocation where = SourceLocation::current());
  // Inserts when Id is 0 (Id then set from the new row), else writes every stored column of
  // the row with that Id.
  Status Save(const sql::Db& db, SourceLocation where = SourceLocation::current());

  // Default form "{Id Token Openid Nickname Bean IsAuth}", "&{...}" by reference; the token
  // masked (log::MaskToken), since the form is logged.
  text::Value Form(bool by_reference) const;
};

BOOST_DESCRIBE_STRUCT(User, (), (Id, Token, Openid, Nickname, Bean, IsAuth))
// The login token lives in memory only.
constexpr auto FieldNotes(const User*) {
  return std::array{
      fields::Note{.member = "Token", .skip = fields::kColumn, .mask = &log::MaskToken}};
}

// What a wallet change did.
struct BeanChange {
  enum class Outcome {
    kApplied,     // the balance moved; `balance` is the one it produced
    kUnchanged,   // no such player, or too few beans for the debit
    kReplayed,    // the retry key's change applied earlier; `balance` is what it produced then
    kKeyReused,   // the retry key belongs to a change of another amount
    kKeyExpired,  // the retry key's change is older than the window
  };
  Outcome outcome = Outcome::kUnchanged;
  uint64_t balance = 0;
};

// Changes the balance of the player with row id `user_id` (whose openid is `openid`, as the
// ledger row records it) by `amount` and writes its ledger
// row, the whole transaction in one exchange: a credit always applies, a debit only while
// bean >= its magnitude. The change applies exactly once: conflicts and lost connections are
// tried again (sql::kWriteAttempts in all), and a lost commit answer is settled by looking
// for the change's own ledger row. `key` (empty: none) is the client's retry key, stored in the
// row: a key the player used before answers by that change (kReplayed within `window` and for
// the same amount, else kKeyReused / kKeyExpired) and applies nothing. Amount 0 changes
// nothing and answers the current balance (kApplied). A credit past 2^64-1 is refused by the
// database (unsigned range) and comes back as its error.
Result<BeanChange> ChangeBeans(const sql::Db& db, uint64_t user_id, std::string_view openid,
                               int64_t amount, std::string_view key, std::chrono::seconds window,
                               SourceLocation where = SourceLocation::current());

// The same change under another reason of the ledger and with a reference for its row (an
// operator's adjustment: reason::kAdjustment).
Result<BeanChange> ChangeBeansAs(const sql::Db& db, uint64_t user_id, std::string_view openid,
                                 int64_t amount, std::string_view why, std::string reference,
                                 std::string_view key, std::chrono::seconds window,
                                 SourceLocation where = SourceLocation::current());

// The answer a retry key already holds for a wallet change of `amount` (as ChangeBeans would
// give it), or std::nullopt when the player has not used the key.
Result<std::optional<BeanChange>> FindBeanKey(const sql::Db& db, uint64_t user_id,
                                              std::string_view key, int64_t amount,
                                              std::chrono::seconds window,
                                              SourceLocation where = SourceLocation::current());

// Sets is_auth = 1 on the player `openid` without touching other columns; inserts the player
// (empty nickname, bean 0) when missing.
Status MarkAuthenticated(const sql::Db& db, std::string_view openid,
                         SourceLocation where = SourceLocation::current());

}  // namespace varnholt::data
