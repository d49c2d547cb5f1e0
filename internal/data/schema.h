// The tables this version adds beside the three it was specified with (`user`, `apple_order`,
// `auth_user`), and whether the database has them with every column the code uses. A database
// provisioned by an older deploy/schema.sql would otherwise fail each write that needs one.
#pragma once

#include "platform/base/error.h"
#include "platform/base/source_location.h"
#include "platform/sql/sql.h"

namespace varnholt::data {

// Ok when every table and column is there. Otherwise one line naming each missing table and
// column: "schema: missing table `bean_ledger`, column `apple_transaction`.`created_at`; apply
// deploy/schema.sql" (IsSchemaMissing), or the database's error when it could not be asked.
Status CheckOwnSchema(const sql::Db& db, SourceLocation where = SourceLocation::current());
bool IsSchemaMissing(const Status& st);

}  // namespace varnholt::data
