/*
 * Turns an encrypted request header into entries of the caller's parameter map, and renders its
 * payload for the log. AuchCodeParser restores the substituted characters, decrypts with a key
 * built from the map's own app_id, splits the plain text with ParsePairs and merges the result.
 * The map is written last, after both checks have passed. The info line is logged before the parse
 * result is examined, so a payload that fails to parse is logged too.
 */
#include "internal/data/authcode_parser.h"

#include <string>
#include <utility>
#include <vector>

#include "lib/logs/logs.h"
#include "lib/utils/codec.h"
#include "lib/utils/utils.h"
#include "platform/http/context.h"
#include "platform/http/run_mode.h"
#include "platform/log/redact.h"
#include "platform/text/ascii.h"
#include "platform/text/escape.h"

namespace varnholt::data {

namespace {

// Splits a payload into its pairs; false when any piece is malformed, in which case nothing
// is kept.
bool ParsePairs(std::string_view payload, std::vector<std::pair<std::string, std::string>>& out) {
  // A bad piece only clears this flag and the scan goes on, so on false `out` may still hold the
  // well-formed pairs; the caller drops them by returning before its merge.
  bool ok = true;
  while (!payload.empty()) {
    std::string_view piece;
    size_t amp = payload.find('&');
    if (amp == std::string_view::npos) {
      piece = payload;
      payload = {};
    } else {
      piece = payload.substr(0, amp);
      payload.remove_prefix(amp + 1);
    }
    // Doubled or trailing separators are harmless: "a=1&&b=2&" yields two pairs.
    if (piece.empty()) continue;
    if (piece.find(';') != std::string_view::npos) {
      ok = false;
      continue;
    }
    std::string_view raw_key = piece;
    std::string_view raw_value;
    // Only the first "=" splits, so "a=b=c" is key "a" with value "b=c"; a piece without "="
    // becomes a key with an empty value.
    if (size_t eq = piece.find('='); eq != std::string_view::npos) {
      raw_key = piece.substr(0, eq);
      raw_value = piece.substr(eq + 1);
    }
    std::string key, value;
    if (!http::FormUnescape(raw_key, key) || !http::FormUnescape(raw_value, value)) {
      ok = false;
      continue;
    }
    out.emplace_back(std::move(key), std::move(value));
  }
  return ok;
}

}  // namespace

std::string PayloadForLog(std::string_view payload, http::RunMode mode) {
  std::string masked = log::MaskQuery(payload);
  if (mode == http::RunMode::kDebug) return masked;
  std::string out;
  std::string_view rest = masked;
  while (true) {
    const size_t amp = rest.find('&');
    // For the last piece `amp` is npos, and substr then takes all that is left.
    std::string_view piece = rest.substr(0, amp);
    const size_t eq = piece.find('=');
    std::string key;
    std::string value;
    // The key is unescaped before the comparison, so "Receipt" and "%72eceipt" match as well.
    // Length and digest are taken from the unescaped value, while the key is written as it came.
    if (eq != std::string_view::npos && http::FormUnescape(piece.substr(0, eq), key) &&
        text::EqualFold(key, "receipt") && http::FormUnescape(piece.substr(eq + 1), value)) {
      out.append(piece.substr(0, eq + 1));
      out += "len-" + std::to_string(value.size()) + "-md5-" + utils::Md5Sum(value);
    } else {
      out.append(piece);
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    rest.remove_prefix(amp + 1);
  }
  return out;
}

Status AuchCodeParser(std::string_view authbody, ParamMap& parmMap, std::string_view appkey,
                      std::string* step) {
  if (authbody.empty()) return {};

  // Clients cannot send "/" and "+" safely in a header, so they write "-" and ",".
  std::string body(authbody);
  for (char& c : body) {
    if (c == '-') {
      c = '/';
    } else if (c == ',') {
      c = '+';
    }
  }
  logs::Debug("解密前：", text::Clip(body));

  std::string app_id;
  // Looked up with find, because operator[] would add an empty app_id to the caller's map even
  // when the call fails later.
  if (auto it = parmMap.find("app_id"); it != parmMap.end()) app_id = it->second;
  std::string key = app_id + std::string(appkey) + app_id;
  utils::AuthcodeRefusal refused = utils::AuthcodeRefusal::kNone;
  std::string payload = utils::Authcode(body, false, key, 0, 10, &refused);
  logs::Debug("解密后：", text::Clip(log::MaskQuery(payload)));

  // The "&" doubles as the sign of a good decryption, so a payload of one lone pair, such as
  // "a=1", is refused too.
  if (payload.find('&') == std::string::npos) {
    if (step != nullptr) {
      *step = refused == utils::AuthcodeRefusal::kNone ? "envelope payload (no \"&\")"
                                                       : std::string(utils::RefusalStep(refused));
    }
    logs::Error("参数解析失败!");
    return Error("参数解析失败!");
  }

  std::vector<std::pair<std::string, std::string>> pairs;
  bool parsed = ParsePairs(payload, pairs);
  const auto& mode = http::CurrentRunMode();
  logs::Info("解密后:",
             text::Clip(PayloadForLog(payload, mode.ok() ? *mode : http::RunMode::kDebug)));
  if (!parsed) {
    if (step != nullptr) *step = "envelope payload (form encoding)";
    logs::Error("参数解析转换失败");
    return Error("参数解析转换失败!");
  }

  ParamMap first;  // the first value of each key wins
  for (auto& [k, v] : pairs) first.emplace(std::move(k), std::move(v));
  // Unlike the emplace above, this assignment overwrites: a payload key replaces the caller's
  // entry, app_id included.
  for (auto& [k, v] : first) parmMap[k] = std::move(v);
  return {};
}

}  // namespace varnholt::data
