// The App Store purchase order, table `apple_order`.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/sql/sql.h"
#include "platform/text/value.h"

namespace varnholt::data {

struct AppleOrder {
  int64_t Id = 0;                  // "id"
  std::string OrderId;             // "order_id"; lookup key
  std::string Award;               // "award": "[15,<beans>]"
  std::vector<int64_t> AwardList;  // "award_list"; not stored
  int64_t Status = 0;              // "status": 0 new, 1 settled
  std::string Url;                 // "url"
  std::string Openid;              // "openid" of the creator

  std::string_view TableName() const { return "apple_order"; }

  // The first row (by id) whose order_id equals OrderId ("order_id = ?"); every stored field,
  // OrderId included, comes from the row. Errors: "record not found" (the record unchanged)
  // or the database's.
  ::varnholt::Status One(const sql::Db& db,
                         std::source_location where = std::source_location::current());
  // Inserts when Id is 0 (Id then set from the new row), else writes the whole row by Id.
  ::varnholt::Status Save(const sql::Db& db,
                          std::source_location where = std::source_location::current());

  // Default form "{Id OrderId Award AwardList Status Url Openid}", "&{...}" by reference.
  text::Value Form(bool by_reference) const;
};

}  // namespace varnholt::data
