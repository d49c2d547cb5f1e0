#include "internal/services/order.h"

#include <unistd.h>

#include <string>

#include "internal/data/apple_order.h"
#include "internal/data/appstore.h"
#include "internal/services/req.h"
#include "internal/services/store_failure.h"
#include "pkg/xctx/xctx.h"
#include "pkg/xnet/xnet.h"
#include "platform/http/json_writer.h"
#include "platform/log/logger.h"
#include "platform/log/redact.h"
#include "platform/text/escape.h"
#include "platform/text/value.h"

namespace varnholt::services {

namespace {

struct OrderData {
  std::string orderid;
  void WriteJson(http::JsonWriter& w) const {
    w.BeginObject().Key("orderid").String(orderid).Key("is_test").Int(0).EndObject();
  }
};

}  // namespace

std::string AwardText(int64_t bean) {
  http::JsonWriter w;
  w.BeginArray().Int(15).Int(bean).EndArray();
  return w.Take();
}

void Order(http::Context& c, const conf::Stores& stores) {
  auto rsp = xnet::NewDefaultResponse();
  Req req;
  http::Bind(c, req);

  std::string line = text::Record({{"Uuid", req.Uuid},
                                   {"Nickname", req.Nickname},
                                   {"Token", log::MaskToken(req.Token)},
                                   {"Bean", req.Bean},
                                   {"Url", req.Url},
                                   {"Orderid", req.Orderid}},
                                  /*by_reference=*/true)
                         .Plain();
  line = text::EscapeControls(line);
  line += '\n';
  log::WriteAll(STDOUT_FILENO, line);

  const xctx::Info info = xctx::LoadCtx(c);
  data::AppleOrder order;
  order.OrderId = data::AppStore{}.OrderNo();
  order.Award = AwardText(req.Bean);
  order.Status = 0;
  order.Url = req.Url;
  order.Openid = info.Openid;
  if (Status err = order.Save(stores.db)) {
    if (!IsValueRefusal(*err)) ReportStoreFailure(kMysql, c, *err);
    rsp.Status = 99;
    rsp.Msg = "生成订单失败";
  } else {
    rsp.SetData(OrderData{order.OrderId});
  }
  xnet::Successful(c, rsp);
}

}  // namespace varnholt::services
