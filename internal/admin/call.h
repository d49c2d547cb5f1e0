// What every audited admin call does around its work: start its audit entry, and finish with the
// row, the log line and the answer.
#pragma once

#include <boost/json/value.hpp>

#include <optional>
#include <string>

#include "internal/admin/audit.h"
#include "internal/conf/conf.h"
#include "platform/http/context.h"

namespace varnholt::admin {

// An entry for `action` by the call's operator and peer.
AuditEntry StartEntry(http::Context& c, std::string action);

// Audits the call, then answers: `body_or_error` is the JSON body for a code below 400, else the
// error text (also the outcome). A successful call's outcome is "ok" unless the entry has one.
void Finish(http::Context& c, const conf::Stores& stores, AuditEntry& e, int code,
            std::string body_or_error);

// The request body as a JSON object; std::nullopt when it is not one.
std::optional<boost::json::object> JsonBody(const http::Context& c);

// A text member of `o`, or "" (absent, or not a text).
std::string TextOf(const boost::json::object& o, std::string_view key);

}  // namespace varnholt::admin
