// The answer envelope of the service's handlers and the one way answers go out: HTTP 200 with
// a compact JSON body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "lib/metrics/operations.h"
#include "platform/http/context.h"
#include "platform/http/json_record.h"
#include "platform/http/json_writer.h"

namespace varnholt::xnet {

// `v` encoded as compact JSON.
template <typename T>
std::string ToJson(const T& v) {
  http::JsonWriter w;
  http::WriteValue(w, v);
  return w.Take();
}

// The envelope: {"status":..,"msg":..,"data":..} in this order.
struct base {
  int64_t Status = 0;  // 0 success, 99 failure
  std::string Msg;     // "done" on success
  // The payload, already encoded as JSON; written as null when absent.
  std::optional<std::string> Data;

  // Sets Data from anything http::WriteValue takes.
  template <typename T>
  void SetData(const T& v) {
    Data = ToJson(v);
  }
  // Sets Data from a function that writes one JSON value.
  template <typename F>
  void SetDataWith(F&& write) {
    http::JsonWriter w;
    std::forward<F>(write)(w);
    Data = w.Take();
  }
  // Sets Data from JSON text that is already encoded.
  void SetRawData(std::string json) { Data = std::move(json); }

  void WriteJson(http::JsonWriter& w) const;
};

// Status 0, Msg "done", Data null.
base NewDefaultResponse();

// Answers `c` with HTTP 200, "application/json; charset=utf-8" and `data` as JSON.
// An answer whose record carries Status 99 is counted as a business failure of its route.
template <typename T>
void Successful(http::Context& c, const T& data) {
  if constexpr (requires { data.Status == 99; }) {
    if (data.Status == 99) metrics::RecordBusinessFailure(c.FullPath());
  }
  c.JSON(200, ToJson(data));
}

}  // namespace varnholt::xnet
