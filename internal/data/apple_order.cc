/*
 * Reads and writes App Store order rows through one shared table mapping, which is built on first
 * use and then serves every call.
 */
#include "internal/data/apple_order.h"

#include "platform/sql/record.h"
#include "platform/text/form.h"

namespace varnholt::data {
namespace {

const sql::Mapping<AppleOrder>& Map() {
  static const sql::Mapping<AppleOrder> m("apple_order");
  return m;
}

}  // namespace

::varnholt::Status AppleOrder::One(const sql::Db& db, SourceLocation where) {
  // The statement text is built once; only the bound OrderId differs between calls.
  static const std::string sql = Map().FirstSql("order_id = ?");
  return Map().First(db, *this, sql, {OrderId}, where);
}

::varnholt::Status AppleOrder::Save(const sql::Db& db, SourceLocation where) {
  return Map().Save(db, *this, where);
}

text::Value AppleOrder::Form(bool by_reference) const { return text::FormOf(*this, by_reference); }

}  // namespace varnholt::data
