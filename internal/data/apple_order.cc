#include "internal/data/apple_order.h"

#include "platform/sql/record.h"

namespace varnholt::data {
namespace {

const sql::Mapping<AppleOrder>& Map() {
  static const sql::Mapping<AppleOrder> m("apple_order", {{"id", &AppleOrder::Id},
                                                          {"order_id", &AppleOrder::OrderId},
                                                          {"award", &AppleOrder::Award},
                                                          {"status", &AppleOrder::Status},
                                                          {"url", &AppleOrder::Url},
                                                          {"openid", &AppleOrder::Openid}});
  return m;
}

}  // namespace

::varnholt::Status AppleOrder::One(const sql::Db& db, std::source_location where) {
  static const std::string sql = Map().FirstSql("order_id = ?");
  return Map().First(db, *this, sql, {OrderId}, where);
}

::varnholt::Status AppleOrder::Save(const sql::Db& db, std::source_location where) {
  return Map().Save(db, *this, where);
}

text::Value AppleOrder::Form(bool by_reference) const {
  std::vector<text::Value> awards(AwardList.begin(), AwardList.end());
  return text::Record({{"Id", Id},
                       {"OrderId", OrderId},
                       {"Award", Award},
                       {"AwardList", text::List(awards)},
                       {"Status", Status},
                       {"Url", Url},
                       {"Openid", Openid}},
                      by_reference);
}

}  // namespace varnholt::data
