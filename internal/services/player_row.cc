/*
 * Keeps a shared, read-only copy of a player row in the request context under one fixed key.
 */
#include "internal/services/player_row.h"

#include <any>
#include <memory>
#include <string>
#include <string_view>

namespace varnholt::services {
namespace {

constexpr std::string_view kRowKey = "varnholt.user_row";

}  // namespace

void PutUserRow(http::Context& c, const data::User& u) {
  c.Set(std::string(kRowKey), std::make_shared<const data::User>(u));
}

const data::User* UserRow(const http::Context& c) {
  const std::any* slot = c.Get(kRowKey);
  if (slot == nullptr) return nullptr;
  // The type must match the stored one exactly, const included; otherwise the cast gives null.
  const auto* row = std::any_cast<std::shared_ptr<const data::User>>(slot);
  // The pointer is borrowed from the context's slot; callers must not delete it.
  return row != nullptr ? row->get() : nullptr;
}

}  // namespace varnholt::services
