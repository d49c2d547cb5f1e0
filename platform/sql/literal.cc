/*
 * Writes a bound value as SQL text by the variant's active alternative, leaving texts to the
 * caller.
 */
#include "platform/sql/literal.h"

#include <charconv>
#include <system_error>
#include <variant>

namespace varnholt::sql {

Literal AppendNonText(std::string& out, const Param::Value& v) {
  // Cases are positions in Param::Value; reordering its alternatives means changing them here.
  switch (v.index()) {
    case 0:
      out += "NULL";
      return Literal::kWritten;
    case 1:
      out += std::to_string(std::get<1>(v));
      return Literal::kWritten;
    case 2:
      out += std::to_string(std::get<2>(v));
      return Literal::kWritten;
    case 3: {
      char buf[64];
      // Gives the shortest digits that read back as the same double, whatever the locale: 0.1
      // becomes "0.1".
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::get<3>(v));
      if (ec != std::errc()) return Literal::kUnwritable;
      out.append(buf, end);
      return Literal::kWritten;
    }
    default:
      return Literal::kText;
  }
}

}  // namespace varnholt::sql
