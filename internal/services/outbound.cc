#include "internal/services/outbound.h"

#include "platform/http/client/client.h"
#include "platform/log/logger.h"
#include "platform/text/escape.h"

namespace varnholt::services {

Result<std::string> PostJson(const std::string& url, std::string_view body) {
  auto out = httpclient::Post(url, body, {{"Content-Type", "application/json"}});
  if (!out.ok())
    return out.error.value_or(Error(std::string(httpclient::FailureName(out.failure))));
  return std::move(out.response.body);
}

void PrintLine(std::initializer_list<text::Value> values) {
  std::string line = text::EscapeControls(text::JoinSpaced(values));
  line += '\n';
  log::WriteAll(1, line);
}

}  // namespace varnholt::services
