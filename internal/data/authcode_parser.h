// Opening of the encrypted "Data" header of a settlement request into text parameters.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/base/error.h"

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

}  // namespace varnholt::data
