#include "internal/admin/call.h"

#include <boost/json/parse.hpp>

#include <utility>

#include "internal/admin/admin.h"
#include "lib/applog/applog.h"

namespace varnholt::admin {

AuditEntry StartEntry(http::Context& c, std::string action) {
  AuditEntry e;
  e.operator_name = std::string(c.Header(kOperatorHeader));
  e.action = std::move(action);
  e.peer = std::string(c.PeerIP());
  return e;
}

void Finish(http::Context& c, const conf::Stores& stores, AuditEntry& e, int code,
            std::string body_or_error) {
  const bool ok = code < 400;
  if (!ok) {
    e.outcome = body_or_error;
  } else if (e.outcome.empty()) {
    e.outcome = "ok";
  }
  if (e.arguments.empty()) e.arguments = "{}";
  if (Status st = Audit(stores.db, e); !st.ok()) {
    applog::Warn("admin audit row not written: ", st.error());
  }
  if (ok) {
    c.JSON(code, std::move(body_or_error));
  } else {
    AnswerError(c, code, body_or_error);
  }
}

std::optional<boost::json::object> JsonBody(const http::Context& c) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(c.Body(), ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.get_object());
}

std::string TextOf(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return "";
  return std::string(v->get_string().data(), v->get_string().size());
}

}  // namespace varnholt::admin
