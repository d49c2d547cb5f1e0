/*
 * Writes the answer envelope, splicing the encoded payload in as it stands, so Data must hold
 * exactly one valid JSON value.
 */
#include "pkg/xnet/xnet.h"

namespace varnholt::xnet {

void base::WriteJson(http::JsonWriter& w) const {
  w.BeginObject().Key("status").Int(Status).Key("msg").String(Msg).Key("data");
  if (Data) {
    w.Raw(*Data);
  } else {
    w.Null();
  }
  w.EndObject();
}

base NewDefaultResponse() { return base{0, "done", std::nullopt}; }

}  // namespace varnholt::xnet
