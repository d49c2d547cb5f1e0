#include "pkg/xctx/xctx.h"

#include <chrono>
#include <memory>
#include <utility>

#include "platform/text/value.h"

namespace varnholt::xctx {
namespace {

constexpr std::chrono::milliseconds kTokenTTL = std::chrono::seconds(kTokenTTLSeconds);

}  // namespace

std::string TokenKey(std::string_view tok) { return text::Format(token, {tok}); }

Status Info::StoreRds(const redis::Client& rds) const {
  return rds.SetAcked(TokenKey(Token), Openid, kTokenTTL);
}

bool Info::LoadRds(const redis::Client& rds) {
  Openid.clear();
  auto got = rds.Get(TokenKey(Token));
  if (!got.ok() || !got->has_value()) return false;
  Openid = std::move(**got);
  if (Openid.empty()) return false;
  // Only the expiry starts anew here: no replica wait on every request. Best effort: if it
  // fails the token keeps its old expiry and this request is still served.
  (void)rds.Set(TokenKey(Token), Openid, kTokenTTL);
  return true;
}

void Info::StoreCtx(http::Context& c) const {
  c.Set(std::string(kUserKey), std::make_shared<const Info>(*this));
}

void Info::LoadCtx(const http::Context& c) {
  const std::any* slot = c.Get(kUserKey);
  if (slot == nullptr) return;
  if (const auto* info = std::any_cast<std::shared_ptr<const Info>>(slot)) {
    if (*info) Openid = (*info)->Openid;
  }
}

Info LoadCtx(const http::Context& c) {
  Info out;
  out.LoadCtx(c);
  return out;
}

}  // namespace varnholt::xctx
