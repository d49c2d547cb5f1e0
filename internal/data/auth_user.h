// The real-name record of a player of another app, table `auth_user`.
#pragma once

#include <cstdint>
#include <source_location>
#include <string_view>

#include "platform/base/error.h"
#include "platform/text/value.h"

namespace varnholt::data {

struct AuthUser {
  uint64_t Id = 0;        // "id"
  int64_t ChannelId = 0;  // "channel_id"
  int64_t AppId = 0;      // "app_id"
  int64_t UserId = 0;     // "user_id"

  std::string_view TableName() const { return "auth_user"; }

  // Inserts when Id is 0 (Id then set from the new row), else writes the whole row by Id.
  Status Save(std::source_location where = std::source_location::current());
  // Rows with "channel_id = <ChannelId> and app_id = <AppId> and user_id = <UserId>"; a failed
  // count reads as 0.
  int64_t Count(std::source_location where = std::source_location::current()) const;

  // Default form "{Id ChannelId AppId UserId}", "&{...}" by reference.
  text::Value Form(bool by_reference) const;
};

}  // namespace varnholt::data
