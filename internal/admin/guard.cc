/*
 * Checks a request before the admin handlers run: the bearer credential first, then the operator's
 * name. A request that fails either check is audited, answered with a JSON error and aborted; one
 * that passes gets no answer here and goes on to its handler.
 */
#include <string>
#include <utility>

#include "internal/admin/admin.h"
#include "internal/admin/audit.h"
#include "lib/utils/codec.h"
#include "platform/http/json_writer.h"

namespace varnholt::admin {
namespace {

// Counted in bytes. The 400 text in Guard repeats this number, so change both together.
constexpr size_t kMaxOperator = 64;

bool PrintableName(std::string_view s) {
  if (s.empty() || s.size() > kMaxOperator) return false;
  for (char c : s) {
    // Without the cast, a platform with signed char would see UTF-8 bytes from 0x80 up as
    // negative, and names with such letters would be refused as control characters.
    const auto ch = static_cast<unsigned char>(c);
    if (ch < 0x20 || ch == 0x7f) return false;
  }
  return true;
}

std::string_view BearerOf(std::string_view header) {
  constexpr std::string_view kScheme = "Bearer ";
  if (header.size() < kScheme.size()) return {};
  for (size_t i = 0; i < kScheme.size(); ++i) {
    const char a = header[i];
    const char b = kScheme[i];
    // Setting bit 0x20 folds letter case, so "bearer abc" and "Bearer abc" both give "abc". The
    // result is a view into the header.
    if ((a | 0x20) != (b | 0x20)) return {};
  }
  return header.substr(kScheme.size());
}

void Refuse(http::Context& c, const conf::Stores& stores, int code, std::string_view why) {
  // The name is what the caller claims; it is kept only to tell attempts apart.
  AuditEntry e;
  e.operator_name = std::string(c.Header(kOperatorHeader));
  e.action = std::string(c.Method()) + " " + std::string(c.Path());
  e.arguments = "{}";
  e.outcome = std::string(why);
  e.peer = std::string(c.PeerIP());
  (void)Audit(stores.db, e);  // the log line is written whatever the insert does
  AnswerError(c, code, why);
  c.Abort();
}

}  // namespace

void AnswerError(http::Context& c, int code, std::string_view text) {
  http::JsonWriter w;
  w.BeginObject().Key("error").String(text).EndObject();
  c.JSON(code, w.Take());
}

http::Handler Guard(const conf::Stores& stores, std::string credential) {
  // The handler keeps its own copies of the stores and the credential, since it runs after Guard
  // has returned. An empty credential leaves just the name check.
  return {"admin.Guard", [stores, credential = std::move(credential)](http::Context& c) {
            if (!credential.empty() &&
                !utils::SecretsEqual(BearerOf(c.Header("Authorization")), credential)) {
              // Set before Refuse, which sends the answer.
              c.SetHeader("WWW-Authenticate", "Bearer");
              return Refuse(c, stores, 401, "missing or wrong credential");
            }
            if (!PrintableName(c.Header(kOperatorHeader))) {
              return Refuse(c, stores, 400,
                            "name the operator in the X-Operator header (1-64 characters)");
            }
          }};
}

}  // namespace varnholt::admin
