// The operator series: what each recording function adds to the served registry, and the
// envelope writer counting status 99 under the matched route.
#include "lib/metrics/operations.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "lib/metrics/registry.h"
#include "pkg/xnet/xnet.h"
#include "platform/http/router.h"
#include "tests/support/test_request.h"

namespace varnholt::metrics {
namespace {

using namespace std::chrono_literals;

// Reads the process-wide registry, the one the recording functions write to. A failed gather marks
// the test as failed and yields an empty text, so the error value is never dereferenced.
std::string Exposition() {
  auto families = Default().Gather();
  EXPECT_TRUE(families.ok());
  return families.ok() ? ExpositionText(*families) : "";
}

// Matches a whole line: the newline on each side keeps a value of 1 from matching 10 and a name
// from matching inside a longer one.
void ExpectLine(const std::string& text, const std::string& line) {
  EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << "missing: " << line << "\n"
                                                              << text;
}

TEST(Operations, RecordingFunctionsFillTheirSeries) {
  SetBuildInfo("1.2.3", "Debug");
  SetBuildInfo("1.2.4", "Release");  // replaces, never adds a second series
  RecordOutbound("verify", "ok", 300ms);
  RecordOutbound("verify", "transport", 2s);
  RecordHttpRefused(431);
  const std::string t = Exposition();
  // The exact counts hold only while nothing else in this process records under the same labels,
  // as the registry is shared.
  ExpectLine(t, "varnholt_build_info{build_type=\"Release\",version=\"1.2.4\"} 1");
  EXPECT_EQ(t.find("version=\"1.2.3\""), std::string::npos);
  ExpectLine(t, "varnholt_outbound_requests_total{outcome=\"ok\",service=\"verify\"} 1");
  ExpectLine(t, "varnholt_outbound_requests_total{outcome=\"transport\",service=\"verify\"} 1");
  // Buckets are cumulative and the outcome is not a label here: 300 ms counts from 0.5 up, 2 s
  // from 2.5 up, giving 1 and then 2.
  ExpectLine(t, "varnholt_outbound_duration_seconds_bucket{service=\"verify\",le=\"0.5\"} 1");
  ExpectLine(t, "varnholt_outbound_duration_seconds_bucket{service=\"verify\",le=\"2.5\"} 2");
  // No 400 was recorded, yet its series is there with 0.
  ExpectLine(t, "varnholt_http_refused_total{code=\"400\"} 0");
  ExpectLine(t, "varnholt_http_refused_total{code=\"431\"} 1");
}

// Only answers whose record says status 99 count, under the route template, not the path.
TEST(Operations, EnvelopeWithStatus99CountsAsBusinessFailure) {
  http::Router r(false);
  r.GET("/ops/:id", {"t.Fail", [](http::Context& c) {
                       xnet::base rsp = xnet::NewDefaultResponse();
                       // The failure lives in the envelope only; the HTTP status stays 200 for
                       // both values.
                       rsp.Status = c.Param("id") == "bad" ? 99 : 0;
                       xnet::Successful(c, rsp);
                     }});
  // Two failures and one success: a total of 2 shows that the good answer was left out.
  for (const char* target : {"/ops/bad", "/ops/bad", "/ops/good"}) {
    http::TestRequest req("GET", target);
    req.Dispatch(r);
    EXPECT_EQ(req.status(), 200);
  }
  const std::string t = Exposition();
  ExpectLine(t, "varnholt_business_failures_total{path=\"/ops/:id\"} 2");
  EXPECT_EQ(t.find("path=\"/ops/bad\""), std::string::npos);
}

}  // namespace
}  // namespace varnholt::metrics
