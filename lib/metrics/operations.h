// Series an operator reads beside the request metrics, all in Default():
//   varnholt_build_info{version,build_type}              gauge 1
//   varnholt_outbound_requests_total{service,outcome}    counter
//   varnholt_outbound_duration_seconds{service}          histogram, 0.05 ... 30 s
//   varnholt_business_failures_total{path}               counter (answers with status 99)
//   varnholt_http_refused_total{code}                    counter (the server's 400 ... 503)
//   varnholt_rate_limited_total{path}                    counter (429s of the rate limits)
//   varnholt_store_address{store,addr}                   gauge 1 for the address in use
//   varnholt_store_failovers_total{store}                counter (changes of that address)
//   varnholt_log_lines_dropped_total                     counter (log entries the output lost)
//   varnholt_sql_write_retries_total{reason}             counter (conflict, lock_wait,
//                                                        lost_connection, not_ready)
//
// Label values come from a closed set chosen by the callers (service names, route templates,
// status codes), never from request input. Thread safety: callable from any thread at once.
#pragma once

#include <chrono>
#include <string_view>

namespace varnholt::metrics {

// Publishes varnholt_build_info with value 1; a later call replaces the labels.
void SetBuildInfo(std::string_view version, std::string_view build_type);

// One outbound exchange: `service` names the peer ("verify", "cancel", ...), `outcome` how it
// ended ("ok", "transport", "read", "build", ...).
void RecordOutbound(std::string_view service, std::string_view outcome,
                    std::chrono::nanoseconds elapsed);

// One answer whose envelope carried status 99, under the matched route template.
void RecordBusinessFailure(std::string_view path);

// One request refused by a rate limit, under the matched route template (the concurrency
// cap's 429s are not counted here).
void RecordRateLimited(std::string_view path);

// One request the HTTP server refused itself (400 malformed, 413 body too large, 431 head
// too large) before any route saw it.
void RecordHttpRefused(int code);

// A store's new connections now go to `addr` (from its configured list); `failover` counts a
// change from the previous address.
void RecordStoreAddress(std::string_view store, std::string_view addr, bool failover);

// A MySQL write (or the look-up after a lost COMMIT) failed in a way that is tried again:
// `reason` is one of sql::SetRetryObserver's.
void RecordSqlRetry(std::string_view reason);

}  // namespace varnholt::metrics
