// Opening of the encrypted "Data" header of a settlement request into text parameters.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/run_mode.h"

namespace varnholt::data {

// Text parameters gathered from a request.
using ParamMap = std::map<std::string, std::string>;

// Opens `authbody`: undoes the transport substitution ("-" for "/", "," for "+"), decrypts
// with utils::Authcode under the key app_id + appkey + app_id ("app_id" is read from
// `parmMap`, which must hold it), and parses the payload as form pairs ("+" a blank, %XX a
// byte). On success every key of the payload is stored with its first value, replacing what
// `parmMap` held under it. An empty `authbody` is a success that changes nothing.
//
// Errors, with `parmMap` left exactly as it was:
//   "参数解析失败!"     the payload holds no "&" (every decryption failure included);
//   "参数解析转换失败!" a piece holds ";" or a "%" not followed by two hex digits.
// Lines go to the stdout line logger. Thread safe; `parmMap` belongs to the caller. `step`, when
// given, names what refused the envelope on failure (utils::RefusalStep, or "envelope payload").
Status AuchCodeParser(std::string_view authbody, ParamMap& parmMap, std::string_view appkey,
                      std::string* step = nullptr);

// The payload as the "解密后:" info line shows it (identity values masked, log::MaskQuery).
// Outside debug mode the receipt, a purchase credential, appears as its length and MD5
// ("receipt=len-2048-md5-<32 hex>"), enough to match it against a client's copy; the pairs
// keep their order.
std::string PayloadForLog(std::string_view payload, http::RunMode mode);

}  // namespace varnholt::data
