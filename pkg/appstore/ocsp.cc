/*
 * Asks, for each certificate of a chain but the last, whether its issuer's responder still vouches
 * for it, and stops at the first one that does not pass. A fresh cached verdict answers at once;
 * otherwise a request is built, posted and judged, and the verdict is stored. The mutex covers
 * only the cache accesses, not the exchange, so two threads may ask about the same certificate and
 * the later store wins. Failed exchanges are not cached, so the next call asks again.
 */
#include "pkg/appstore/ocsp.h"

#include "lib/metrics/operations.h"
#include "platform/crypto/ocsp.h"
#include "platform/http/client/client.h"

namespace varnholt::appstore {

namespace {

// The enum value travels as the error's integer code, and the check name leads the text.
Error Refuse(OcspCheck check, const std::string& detail) {
  return Error(
      std::string(check == OcspCheck::kRevoked ? "ocsp" : "ocsp_unreachable") + ": " + detail,
      static_cast<int>(check));
}

}  // namespace

Status OcspChecker::Check(const std::vector<crypto::Certificate>& chain,
                          const std::vector<crypto::Certificate>& roots) {
  // Each certificate is paired with the next one as its issuer. A chain of three gives two
  // questions, the root is never asked about, and a chain shorter than two asks nothing.
  for (size_t i = 0; i + 1 < chain.size(); ++i) {
    if (Status st = CheckOne(chain[i], chain[i + 1], roots); !st.ok()) return st;
  }
  return Ok();
}

Status OcspChecker::CheckOne(const crypto::Certificate& cert, const crypto::Certificate& issuer,
                             const std::vector<crypto::Certificate>& roots) {
  const std::string key = cert.Sha256Fingerprint();
  const auto now = std::chrono::system_clock::now();
  {
    MutexLock lock(mu_);
    auto it = cache_.find(key);
    if (it != cache_.end() && now < it->second.until) {
      if (it->second.good) return Ok();
      return Refuse(OcspCheck::kRevoked, cert.Subject() + " is revoked");
    }
  }
  Result<crypto::OcspQuery> query = crypto::OcspRequestFor(cert, issuer);
  if (!query) return Refuse(OcspCheck::kUnreachable, query.error().text);
  const auto started = std::chrono::steady_clock::now();
  httpclient::Outcome out = httpclient::Post(query->url, query->request_der,
                                             {{"Content-Type", "application/ocsp-request"}});
  // Recorded before the status is looked at, so an answer other than 200 still counts as "ok"
  // here.
  metrics::RecordOutbound("appstore_ocsp", out.ok() ? "ok" : httpclient::FailureName(out.failure),
                          std::chrono::steady_clock::now() - started);
  if (!out.ok())
    return Refuse(OcspCheck::kUnreachable,
                  out.error ? out.error->text : std::string(FailureName(out.failure)));
  if (out.response.status != 200)
    return Refuse(OcspCheck::kUnreachable,
                  query->url + ": HTTP " + std::to_string(out.response.status));
  Result<crypto::OcspVerdict> verdict =
      crypto::OcspJudge(out.response.body, cert, issuer, roots, now);
  if (!verdict) return Refuse(OcspCheck::kUnreachable, query->url + ": " + verdict.error().text);

  Entry e;
  e.good = verdict->status == crypto::OcspStatus::kGood;
  // Checked at 12:00, an answer with nextUpdate 12:05 is kept until 12:05, and one with nextUpdate
  // tomorrow until 12:15.
  e.until = std::min(verdict->next_update, now + kMaxAge);
  {
    MutexLock lock(mu_);
    // A full cache first loses its expired entries. If all are still fresh, the one with the
    // lowest fingerprint goes, which in effect is an arbitrary choice and costs at most one more
    // query.
    if (cache_.size() >= kMaxEntries) {
      for (auto it = cache_.begin(); it != cache_.end();) {
        it = it->second.until <= now ? cache_.erase(it) : std::next(it);
      }
      if (cache_.size() >= kMaxEntries) cache_.erase(cache_.begin());
    }
    cache_[key] = e;
  }
  if (e.good) return Ok();
  return Refuse(OcspCheck::kRevoked,
                cert.Subject() + (verdict->status == crypto::OcspStatus::kRevoked
                                      ? " is revoked"
                                      : " is unknown to its responder"));
}

}  // namespace varnholt::appstore
