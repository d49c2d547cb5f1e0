// Bound values written into SQL text, for scripts (connection.cc) and the statement log (db.cc):
// both write NULL and numbers alike and differ only in how they write a text.
#pragma once

#include <string>

#include "platform/sql/sql.h"

namespace varnholt::sql {

enum class Literal { kWritten, kText, kUnwritable };

// Appends NULL or the number `v` holds. A text appends nothing and answers kText, for the caller
// to write its own way; a double that cannot be written appends nothing and answers kUnwritable.
Literal AppendNonText(std::string& out, const Param::Value& v);

}  // namespace varnholt::sql
