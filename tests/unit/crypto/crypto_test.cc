// Base64, ES256, certificates, x5c-signed JWS and PKCS#7 content, against a throwaway PKI.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>

#include "platform/crypto/base64.h"
#include "platform/crypto/der.h"
#include "platform/crypto/jws.h"
#include "platform/crypto/ocsp.h"
#include "platform/crypto/x509.h"
#include "tests/support/test_pki.h"

namespace varnholt::crypto {
namespace {

using namespace std::chrono_literals;
using testing::TestPki;

TEST(Base64, RoundTripsAndRefusesLooseText) {
  for (std::string bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                            std::string("\xff\xfe\x00\x3e", 4)}) {
    EXPECT_EQ(Base64Decode(Base64Encode(bytes)), bytes);
    EXPECT_EQ(Base64UrlDecode(Base64UrlEncode(bytes)), bytes);
  }
  EXPECT_EQ(Base64UrlEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(Base64Encode("\xfb\xff"), "+/8=");
  // Each of these could be read leniently; signed data must have one spelling only.
  for (std::string_view bad : {"Zm9", "Zm9v=", "Zg", "Zh==", "Zm 9v", "Zm9v\n", "-_8="})
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  for (std::string_view bad : {"Zg==", "+/8", "Z", "Zh", "Zm9v."})
    EXPECT_FALSE(Base64UrlDecode(bad)) << bad;
}

TEST(Es256, SignsAndVerifiesThroughPem) {
  Result<PrivateKey> key = PrivateKey::Generate();
  ASSERT_TRUE(key.ok());
  Result<PrivateKey> reread = PrivateKey::FromPem(key->Pem());
  ASSERT_TRUE(reread.ok()) << reread.error().text;
  Result<std::string> sig = reread->SignEs256("payload");
  ASSERT_TRUE(sig.ok());
  EXPECT_EQ(sig->size(), 64u);
  Result<PublicKey> pub = PublicKey::FromPem(key->Public().Pem());
  ASSERT_TRUE(pub.ok());
  EXPECT_TRUE(pub->VerifyEs256("payload", *sig));
  EXPECT_FALSE(pub->VerifyEs256("payloaD", *sig));
  std::string flipped = *sig;
  flipped[40] = static_cast<char>(flipped[40] ^ 1);
  EXPECT_FALSE(pub->VerifyEs256("payload", flipped));
  EXPECT_FALSE(pub->VerifyEs256("payload", sig->substr(0, 63)));
  EXPECT_FALSE(
      PrivateKey::FromPem("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));
}

TEST(Certificates, ReadsPemAndDerAndPrintsTheFingerprint) {
  TestPki pki = TestPki::Make();
  Result<std::vector<Certificate>> both = ReadCertificates(pki.root.Pem() + pki.leaf.Pem());
  ASSERT_TRUE(both.ok()) << both.error().text;
  ASSERT_EQ(both->size(), 2u);
  EXPECT_TRUE((*both)[0] == pki.root);
  Result<std::vector<Certificate>> der = ReadCertificates(pki.leaf.Der());
  ASSERT_TRUE(der.ok());
  EXPECT_TRUE((*der)[0] == pki.leaf);
  EXPECT_FALSE(ReadCertificates("not a certificate"));
  const std::string fp = pki.root.Sha256Fingerprint();
  EXPECT_EQ(fp.size(), 32u * 3 - 1);
  EXPECT_EQ(fp[2], ':');
  EXPECT_TRUE(pki.leaf.HasExtension(testing::kLeafMarkerOid));
  EXPECT_FALSE(pki.root.HasExtension(testing::kLeafMarkerOid));
}

X5cPolicy Policy(const TestPki& pki) {
  X5cPolicy p;
  p.roots = {pki.root};
  p.leaf_oids = {std::string(testing::kLeafMarkerOid)};
  p.intermediate_oids = {std::string(testing::kIntermediateMarkerOid)};
  return p;
}

std::string Payload(long long signed_ms) {
  return R"({"transactionId":"42","signedDate":)" + std::to_string(signed_ms) + "}";
}

TEST(Jws, VerifiesAGoodOneAndReturnsItsPayload) {
  TestPki pki = TestPki::Make();
  Result<VerifiedJws> v = VerifyX5cJws(pki.Sign(Payload(testing::EpochMs())), Policy(pki));
  ASSERT_TRUE(v.ok()) << v.error().text;
  EXPECT_EQ(v->payload.at("transactionId").as_string(), "42");
  EXPECT_EQ(v->chain.size(), 3u);
}

TEST(Jws, NamesTheCheckThatRefused) {
  TestPki pki = TestPki::Make();
  TestPki other = TestPki::Make();
  TestPki no_leaf_oid = TestPki::Make({.leaf_oid = false});
  TestPki no_inter_oid = TestPki::Make({.intermediate_oid = false});
  const long long now = testing::EpochMs();
  const std::string good = pki.Sign(Payload(now));
  std::vector<std::string> x5c = pki.X5c();
  // A payload swapped under a valid header and signature.
  std::string swapped = good.substr(0, good.find('.') + 1) + Base64UrlEncode(Payload(now + 1)) +
                        good.substr(good.rfind('.'));
  auto header_with = [&](boost::json::object h) {
    return Base64UrlEncode(boost::json::serialize(h)) + "." + Base64UrlEncode(Payload(now)) +
           ".AAAA";
  };
  boost::json::array chain(x5c.begin(), x5c.end());
  X5cPolicy foreign_oid_policy = Policy(no_leaf_oid);
  struct Case {
    std::string name;
    std::string jws;
    JwsCheck check;
    X5cPolicy policy;
  };
  const Case cases[] = {
      {"two parts", "abc.def", JwsCheck::kFormat, Policy(pki)},
      {"payload not JSON", "eyJhbGciOiJFUzI1NiJ9.bm90LWpzb24.AAAA", JwsCheck::kFormat, Policy(pki)},
      {"alg HS256", header_with({{"alg", "HS256"}, {"x5c", chain}}), JwsCheck::kAlg, Policy(pki)},
      {"chain one short", pki.Sign(Payload(now), {x5c[0], x5c[1]}), JwsCheck::kX5c, Policy(pki)},
      {"entry not base64", pki.Sign(Payload(now), {x5c[0], x5c[1], "!!"}), JwsCheck::kX5c,
       Policy(pki)},
      {"other root", other.Sign(Payload(now)), JwsCheck::kRoot, Policy(pki)},
      {"leaf without OID", no_leaf_oid.Sign(Payload(now)), JwsCheck::kLeafOid, Policy(no_leaf_oid)},
      {"intermediate without OID", no_inter_oid.Sign(Payload(now)), JwsCheck::kIntermediateOid,
       Policy(no_inter_oid)},
      {"no signedDate", pki.Sign(R"({"transactionId":"42"})"), JwsCheck::kTime, Policy(pki)},
      {"signed after the chain expired",
       pki.Sign(Payload(testing::EpochMs(std::chrono::system_clock::now() + 24h * 60))),
       JwsCheck::kChain, Policy(pki)},
      {"signed before the chain began",
       pki.Sign(Payload(testing::EpochMs(std::chrono::system_clock::now() - 24h * 60))),
       JwsCheck::kChain, Policy(pki)},
      {"leaf not issued by the intermediate",
       pki.Sign(Payload(now), {x5c[0], other.X5c()[1], x5c[2]}), JwsCheck::kChain, Policy(pki)},
      {"payload swapped", swapped, JwsCheck::kSignature, Policy(pki)},
      {"signed by another key", other.Sign(Payload(now), x5c), JwsCheck::kSignature, Policy(pki)},
  };
  for (const Case& c : cases) {
    Result<VerifiedJws> v = VerifyX5cJws(c.jws, c.policy);
    ASSERT_FALSE(v.ok()) << c.name;
    EXPECT_EQ(v.error().code, static_cast<int>(c.check)) << c.name << ": " << v.error().text;
    EXPECT_TRUE(v.error().text.starts_with(std::string(JwsCheckName(c.check)) + ": "))
        << v.error().text;
  }
}

TEST(Jws, JudgesTheChainAtTheGivenTime) {
  TestPki pki = TestPki::Make();
  const std::string jws = pki.Sign(Payload(testing::EpochMs()));
  JwsTime later{.at = std::chrono::system_clock::now() + 24h * 60};
  Result<VerifiedJws> v = VerifyX5cJws(jws, Policy(pki), later);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().code, static_cast<int>(JwsCheck::kChain));
}

TEST(Jws, RecognisesTheCompactShape) {
  EXPECT_TRUE(LooksLikeCompactJws("a.b.c"));
  for (std::string_view s : {"", "a.b", "a..c", "a.b.c.d", ".b.c", "a.b.", "a+.b.c", "MIIT=="})
    EXPECT_FALSE(LooksLikeCompactJws(s)) << s;
}

TEST(Ocsp, AsksTheNamedResponderAndJudgesItsAnswer) {
  TestPki pki = TestPki::Make({.ocsp_url = "http://127.0.0.1:1/ocsp"});
  TestPki other = TestPki::Make();
  const auto now = std::chrono::system_clock::now();
  Result<OcspQuery> q = OcspRequestFor(pki.leaf, pki.intermediate);
  ASSERT_TRUE(q.ok()) << q.error().text;
  EXPECT_EQ(q->url, "http://127.0.0.1:1/ocsp/leaf");
  auto judge = [&](const Result<std::string>& answer) {
    EXPECT_TRUE(answer.ok());
    return OcspJudge(answer.ok() ? *answer : "", pki.leaf, pki.intermediate, {pki.root}, now);
  };
  Result<OcspVerdict> good =
      judge(OcspRespond(q->request_der, pki.intermediate, pki.intermediate_key, OcspStatus::kGood));
  ASSERT_TRUE(good.ok()) << good.error().text;
  EXPECT_EQ(good->status, OcspStatus::kGood);
  EXPECT_GT(good->next_update, now);
  Result<OcspVerdict> revoked = judge(
      OcspRespond(q->request_der, pki.intermediate, pki.intermediate_key, OcspStatus::kRevoked));
  ASSERT_TRUE(revoked.ok());
  EXPECT_EQ(revoked->status, OcspStatus::kRevoked);

  // Answers that prove nothing.
  EXPECT_FALSE(judge(
      OcspRespond(q->request_der, other.intermediate, other.intermediate_key, OcspStatus::kGood)));
  EXPECT_FALSE(judge(OcspRespond(q->request_der, pki.intermediate, pki.intermediate_key,
                                 OcspStatus::kGood, -std::chrono::hours(1))));
  Result<OcspQuery> about_intermediate = OcspRequestFor(pki.intermediate, pki.root);
  ASSERT_TRUE(about_intermediate.ok());
  EXPECT_FALSE(judge(OcspRespond(about_intermediate->request_der, pki.intermediate,
                                 pki.intermediate_key, OcspStatus::kGood)));
  EXPECT_FALSE(OcspJudge("junk", pki.leaf, pki.intermediate, {pki.root}, now));
  EXPECT_FALSE(OcspRequestFor(other.leaf, other.intermediate));
}

TEST(Der, ReadsThePkcs7ContentAndItsElements) {
  TestPki pki = TestPki::Make();
  // SET { SEQUENCE { INTEGER 1703, INTEGER 1, OCTET STRING "x" } }
  const std::string content("\x31\x0a\x30\x08\x02\x02\x06\xa7\x02\x01\x01\x04\x01x", 12);
  Result<std::string> p7 = Pkcs7Sign(content, pki.leaf, pki.leaf_key);
  ASSERT_TRUE(p7.ok()) << p7.error().text;
  Result<std::string> back = Pkcs7SignedContent(*p7);
  ASSERT_TRUE(back.ok()) << back.error().text;
  EXPECT_EQ(*back, content);
  std::string_view in = *back;
  auto set = ReadDer(in);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->tag, kDerSet);
  std::string_view items = set->content;
  auto seq = ReadDer(items);
  ASSERT_TRUE(seq);
  std::string_view fields = seq->content;
  auto type = ReadDer(fields);
  ASSERT_TRUE(type);
  EXPECT_EQ(DerInteger(type->content), 1703);
  EXPECT_FALSE(Pkcs7SignedContent("junk"));
  std::string_view truncated("\x30\x05\x02\x01", 4);
  EXPECT_FALSE(ReadDer(truncated));
}

}  // namespace
}  // namespace varnholt::crypto
