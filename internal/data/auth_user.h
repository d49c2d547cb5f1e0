// The real-name record of a player of another app, table `auth_user`.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/fields.h"
#include "platform/base/source_location.h"
#include "platform/sql/sql.h"
#include "platform/text/value.h"

namespace varnholt::data {

struct AuthUser {
  uint64_t Id = 0;
  int64_t ChannelId = 0;
  int64_t AppId = 0;
  int64_t UserId = 0;

  std::string_view TableName() const { return "auth_user"; }

  // Inserts when Id is 0 (Id then set from the new row), else writes the whole row by Id.
  Status Save(const sql::Db& db, SourceLocation where = SourceLocation::current());
  // Rows with "channel_id = <ChannelId> and app_id = <AppId> and user_id = <UserId>", or the
  // database's error.
  Result<int64_t> Count(const sql::Db& db, SourceLocation where = SourceLocation::current()) const;
  // Records the three ids in one statement: true when the row was added, false when the
  // table's unique key on them already holds one.
  Result<bool> Record(const sql::Db& db, SourceLocation where = SourceLocation::current());

  // Default form "{Id ChannelId AppId UserId}", "&{...}" by reference.
  text::Value Form(bool by_reference) const;
};

BOOST_DESCRIBE_STRUCT(AuthUser, (), (Id, ChannelId, AppId, UserId))

}  // namespace varnholt::data
