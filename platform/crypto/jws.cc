#include "platform/crypto/jws.h"

#include <boost/json.hpp>

#include "platform/crypto/base64.h"

namespace varnholt::crypto {

namespace json = boost::json;

std::string_view JwsCheckName(JwsCheck check) {
  switch (check) {
    case JwsCheck::kFormat:
      return "format";
    case JwsCheck::kAlg:
      return "alg";
    case JwsCheck::kX5c:
      return "x5c";
    case JwsCheck::kRoot:
      return "root";
    case JwsCheck::kLeafOid:
      return "leaf_oid";
    case JwsCheck::kIntermediateOid:
      return "intermediate_oid";
    case JwsCheck::kTime:
      return "time";
    case JwsCheck::kChain:
      return "chain";
    case JwsCheck::kSignature:
      return "signature";
  }
  return "unknown";
}

namespace {

Error Refuse(JwsCheck check, std::string_view detail) {
  return Error(std::string(JwsCheckName(check)) + ": " + std::string(detail),
               static_cast<int>(check));
}

bool IsUrlChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

std::optional<json::object> DecodeObject(std::string_view part) {
  std::optional<std::string> raw = Base64UrlDecode(part);
  if (!raw) return std::nullopt;
  boost::system::error_code ec;
  json::value v = json::parse(*raw, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

}  // namespace

bool LooksLikeCompactJws(std::string_view text) {
  int parts = 1;
  size_t run = 0;
  for (char c : text) {
    if (c == '.') {
      if (run == 0) return false;
      ++parts;
      run = 0;
    } else if (IsUrlChar(c)) {
      ++run;
    } else {
      return false;
    }
  }
  return parts == 3 && run > 0;
}

Result<VerifiedJws> VerifyX5cJws(std::string_view compact, const X5cPolicy& policy,
                                 const JwsTime& time) {
  if (!LooksLikeCompactJws(compact)) return Refuse(JwsCheck::kFormat, "not a compact JWS");
  const size_t dot1 = compact.find('.');
  const size_t dot2 = compact.find('.', dot1 + 1);
  const std::string_view signing_input = compact.substr(0, dot2);
  VerifiedJws out;
  std::optional<json::object> header = DecodeObject(compact.substr(0, dot1));
  if (!header) return Refuse(JwsCheck::kFormat, "header is not a JSON object");
  std::optional<json::object> payload = DecodeObject(compact.substr(dot1 + 1, dot2 - dot1 - 1));
  if (!payload) return Refuse(JwsCheck::kFormat, "payload is not a JSON object");
  std::optional<std::string> signature = Base64UrlDecode(compact.substr(dot2 + 1));
  if (!signature) return Refuse(JwsCheck::kFormat, "signature is not base64url");
  out.header = std::move(*header);
  out.payload = std::move(*payload);

  const json::value* alg = out.header.if_contains("alg");
  if (alg == nullptr || !alg->is_string() || alg->get_string() != "ES256")
    return Refuse(JwsCheck::kAlg, "alg is not ES256");

  const json::value* x5c = out.header.if_contains("x5c");
  if (x5c == nullptr || !x5c->is_array()) return Refuse(JwsCheck::kX5c, "no x5c chain");
  if (x5c->get_array().size() != policy.chain_length)
    return Refuse(JwsCheck::kX5c, "chain of " + std::to_string(x5c->get_array().size()) +
                                      " certificates, not " + std::to_string(policy.chain_length));
  for (const json::value& entry : x5c->get_array()) {
    if (!entry.is_string()) return Refuse(JwsCheck::kX5c, "x5c entry is not a text");
    std::optional<std::string> der = Base64Decode(entry.get_string());
    if (!der) return Refuse(JwsCheck::kX5c, "x5c entry is not base64");
    Result<Certificate> cert = Certificate::FromDer(*der);
    if (!cert) return Refuse(JwsCheck::kX5c, cert.error().text);
    out.chain.push_back(*cert);
  }

  const Certificate* anchor = nullptr;
  for (const auto& root : policy.roots) {
    if (root == out.chain.back()) anchor = &root;
  }
  if (anchor == nullptr)
    return Refuse(JwsCheck::kRoot, "chain ends at " + out.chain.back().Subject());
  for (const auto& oid : policy.leaf_oids) {
    if (!out.chain.front().HasExtension(oid))
      return Refuse(JwsCheck::kLeafOid, "leaf lacks " + oid);
  }
  for (size_t i = 1; i + 1 < out.chain.size(); ++i) {
    for (const auto& oid : policy.intermediate_oids) {
      if (!out.chain[i].HasExtension(oid))
        return Refuse(JwsCheck::kIntermediateOid, "intermediate lacks " + oid);
    }
  }

  if (time.at) {
    out.judged_at = *time.at;
  } else {
    const json::value* ms = out.payload.if_contains(time.claim_ms);
    int64_t when = 0;
    if (ms != nullptr && ms->is_int64()) when = ms->get_int64();
    if (ms != nullptr && ms->is_uint64() && ms->get_uint64() < (uint64_t{1} << 62))
      when = static_cast<int64_t>(ms->get_uint64());
    if (when <= 0) return Refuse(JwsCheck::kTime, "no " + time.claim_ms + " in the payload");
    out.judged_at = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::milliseconds(when)));
  }
  // Only the root the chain names is trusted, so roots of the same name cannot stand in.
  if (Status st = VerifyChain(out.chain, {*anchor}, out.judged_at); !st.ok())
    return Refuse(JwsCheck::kChain, st.error().text);

  Result<PublicKey> key = out.chain.front().Key();
  if (!key) return Refuse(JwsCheck::kSignature, key.error().text);
  if (!key->VerifyEs256(signing_input, *signature))
    return Refuse(JwsCheck::kSignature, "ES256 signature does not verify");
  return out;
}

Result<std::string> SignCompactJws(const json::object& header, std::string_view payload,
                                   const PrivateKey& key) {
  std::string input = Base64UrlEncode(json::serialize(header));
  input += '.';
  input += Base64UrlEncode(payload);
  Result<std::string> sig = key.SignEs256(input);
  if (!sig) return sig.error();
  input += '.';
  input += Base64UrlEncode(*sig);
  return input;
}

}  // namespace varnholt::crypto
