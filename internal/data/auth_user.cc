#include "internal/data/auth_user.h"

#include "internal/conf/conf.h"
#include "platform/sql/record.h"

namespace varnholt::data {
namespace {

const sql::Mapping<AuthUser>& Map() {
  static const sql::Mapping<AuthUser> m("auth_user", {{"id", &AuthUser::Id},
                                                      {"channel_id", &AuthUser::ChannelId},
                                                      {"app_id", &AuthUser::AppId},
                                                      {"user_id", &AuthUser::UserId}});
  return m;
}

}  // namespace

Status AuthUser::Save(std::source_location where) {
  return Map().Save(conf::Mysql("mysql"), *this, where);
}

int64_t AuthUser::Count(std::source_location where) const {
  // The values are bound; the statement log shows them filled in, in decimal.
  auto n =
      sql::Count(conf::Mysql("mysql"), TableName(), "channel_id = ? and app_id = ? and user_id = ?",
                 {ChannelId, AppId, UserId}, where);
  return n.ok() ? *n : 0;
}

text::Value AuthUser::Form(bool by_reference) const {
  return text::Record({{"Id", Id}, {"ChannelId", ChannelId}, {"AppId", AppId}, {"UserId", UserId}},
                      by_reference);
}

}  // namespace varnholt::data
