#include "pkg/xctx/xctx.h"

#include <gtest/gtest.h>

#include "tests/support/test_request.h"

namespace varnholt::xctx {
namespace {

TEST(Xctx, TokenKey) {
  EXPECT_EQ(TokenKey("ABC"), "varnholt_ABC");
  EXPECT_EQ(TokenKey(""), "varnholt_");
  EXPECT_EQ(TokenKey("%v"), "varnholt_%v");
}

// Only Openid passes from the middleware to a handler.
TEST(Xctx, LoadCtxCopiesOpenidOnly) {
  http::TestRequest req("POST", "/x");
  Info none = LoadCtx(req.context());
  EXPECT_EQ(none.Openid, "");

  Info kept{"T0", "kept", "U0"};
  kept.LoadCtx(req.context());
  EXPECT_EQ(kept.Openid, "kept");  // no slot: unchanged

  Info{"T", "O", "U"}.StoreCtx(req.context());
  Info got = LoadCtx(req.context());
  EXPECT_EQ(got.Token, "");
  EXPECT_EQ(got.Openid, "O");
  EXPECT_EQ(got.Userid, "");
}

}  // namespace
}  // namespace varnholt::xctx
