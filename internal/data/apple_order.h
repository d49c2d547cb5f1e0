// The App Store purchase order, table `apple_order`.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/fields.h"
#include "platform/base/source_location.h"
#include "platform/sql/sql.h"
#include "platform/text/value.h"

namespace varnholt::data {

struct AppleOrder {
  int64_t Id = 0;
  std::string OrderId;             // lookup key
  std::string Award;               // "[15,<beans>]"
  std::vector<int64_t> AwardList;  // filled by nothing
  int64_t Status = 0;              // 0 new, 1 settled
  std::string Url;
  std::string Openid;  // of the creator

  std::string_view TableName() const { return "apple_order"; }

  // The first row (by id) whose order_id equals OrderId ("order_id = ?"); every stored field,
  // OrderId included, comes from the row. Errors: "record not found" (the record unchanged)
  // or the database's.
  ::varnholt::Status One(const sql::Db& db, SourceLocation where = SourceLocation::current());
  // Inserts when Id is 0 (Id then set from the new row), else writes the whole row by Id.
  ::varnholt::Status Save(const sql::Db& db, SourceLocation where = SourceLocation::current());

  // Default form "{Id OrderId Award AwardList Status Url Openid}", "&{...}" by reference.
  text::Value Form(bool by_reference) const;
};

BOOST_DESCRIBE_STRUCT(AppleOrder, (), (Id, OrderId, Award, AwardList, Status, Url, Openid))
constexpr auto FieldNotes(const AppleOrder*) {
  return std::array{fields::Note{.member = "AwardList", .skip = fields::kColumn}};
}

// What an order creation with the client's retry key did.
struct KeyedOrder {
  enum class Outcome {
    kCreated,     // `order` is stored under the key
    kReplayed,    // the key's order was created earlier: `order_id` is its number
    kKeyReused,   // the key belongs to an order of another amount or url
    kKeyExpired,  // the key's order is older than the window
  };
  Outcome outcome = Outcome::kCreated;
  std::string order_id;
};

// Stores `order` (Id 0) together with the retry key `key` of the player with row id `user_id`
// in one exchange (table `apple_order_key`), unless the player used the key before: then the
// earlier order answers (kReplayed within `window` for the same Award and Url) and nothing is
// stored. A number another instance took is replaced once (order.OrderId changes); a lost
// answer is settled by looking the key up; deadlocks and connections lost before the commit
// are tried again (sql::kWriteAttempts in all).
Result<KeyedOrder> CreateKeyedOrder(const sql::Db& db, AppleOrder& order, uint64_t user_id,
                                    std::string_view key, std::chrono::seconds window,
                                    SourceLocation where = SourceLocation::current());

}  // namespace varnholt::data
