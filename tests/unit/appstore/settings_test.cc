// Reading the "appstore" settings: what turns each part on, and the settings that stop start-up.
#include <gtest/gtest.h>

#include <string>

#include "pkg/appstore/settings.h"
#include "tests/support/stack.h"
#include "tests/support/test_pki.h"
#include "tests/support/xconf_scope.h"

namespace varnholt::appstore {
namespace {

class AppStoreSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    // The same root is written as PEM and as DER, so one test can cover both encodings.
    ASSERT_TRUE(pki_.WriteRoot(dir_.File("root.pem")));
    ASSERT_TRUE(dir_.Write("root.der", pki_.root.Der()).ok());
    Result<crypto::PrivateKey> key = crypto::PrivateKey::Generate();
    ASSERT_TRUE(key.ok());
    ASSERT_TRUE(dir_.Write("AuthKey.p8", key->Pem()).ok());
  }
  // The text goes through the shared configuration before the appstore part is read. YAML that
  // does not load fails the test here, so a refusal a test expects has to come from the appstore
  // ReadSettings.
  Result<Settings> Read(const std::string& yaml) {
    Status st = xconf::LoadForTest(yaml);
    EXPECT_TRUE(st.ok()) << st.error().text;
    return ReadSettings(xconf::ReadSettings().appstore);
  }

  testing::KeepConfig config_back_;
  testing::TempDir dir_;
  testing::TestPki pki_ = testing::TestPki::Make();
};

TEST_F(AppStoreSettings, NothingIsOnByDefault) {
  // Every key is present but empty or false, which must mean the same as leaving it out.
  Result<Settings> s = Read(R"(
appstore:
  root_certs: []
  bundle_ids: []
  products: {}
  legacy_via_server_api: false
  ocsp: false
  api: {key_id: "", issuer_id: "", private_key: ""}
)");
  ASSERT_TRUE(s.ok()) << s.error().text;
  EXPECT_FALSE(s->VerifiesSigned());
  EXPECT_FALSE(s->api);
  EXPECT_FALSE(s->ocsp);
  EXPECT_TRUE(s->products.empty());
  // With no environments given, both are accepted.
  EXPECT_EQ(s->rules.environments, (std::vector<std::string>{"Sandbox", "Production"}));
  ASSERT_TRUE(Read("").ok());
}

TEST_F(AppStoreSettings, ReadsRootsProductsAndTheApi) {
  // The YAML is joined from pieces because the file paths are known only at run time.
  Result<Settings> s = Read("appstore:\n  root_certs: [" + dir_.File("root.pem") + ", " +
                            dir_.File("root.der") + R"(]
  bundle_ids: [com.example.game]
  environments: [Production]
  products: {Com.Example.Beans60: 60}
  legacy_via_server_api: true
  ocsp: true
  api: {key_id: K1, issuer_id: I1, private_key: )" +
                            dir_.File("AuthKey.p8") + "}\n");
  ASSERT_TRUE(s.ok()) << s.error().text;
  ASSERT_EQ(s->roots.size(), 2u);
  // The first root came from the PEM file; the DER one is covered by the count above.
  EXPECT_TRUE(s->roots[0] == pki_.root);
  EXPECT_EQ(s->rules.environments, std::vector<std::string>{"Production"});
  // Product ids match whatever their letter case: the settings say Com.Example.Beans60 and the
  // lookup uses another mix.
  EXPECT_EQ(s->BeansOf("com.example.BEANS60"), 60);
  EXPECT_FALSE(s->BeansOf("beans61"));
  EXPECT_TRUE(s->ocsp);
  ASSERT_TRUE(s->api);
  EXPECT_EQ(s->api->settings().bundle_id, "com.example.game");  // from bundle_ids
  // Neither URL is in the YAML, so these are the defaults.
  EXPECT_EQ(s->api->settings().production_url, "https://api.storekit.apple.com");
  EXPECT_EQ(s->api->settings().sandbox_url, "https://api.storekit-sandbox.apple.com");
}

TEST_F(AppStoreSettings, RefusesWhatItCannotUse) {
  // The fragments are indented by two spaces and end in a newline, so that they can be joined in
  // any mix under "appstore:".
  const std::string root = "  root_certs: [" + dir_.File("root.pem") + "]\n";
  const std::string bundle = "  bundle_ids: [com.example.game]\n";
  // Serves as a good private key in some cases and, in one, as a file that is no certificate.
  const std::string key = dir_.File("AuthKey.p8");
  struct Case {
    std::string yaml;
    // Only the start is compared, since what follows may be text from the system or a parser. It
    // names the setting at fault, which is what an operator needs to find it.
    std::string error_start;
  };
  // Each case breaks one thing and keeps the rest usable, so the expected message cannot come from
  // another check. Several show dependencies: the api needs roots and an issuer, ocsp needs roots,
  // and legacy_via_server_api needs the api.
  const Case cases[] = {
      {"appstore:\n  root_certs: [" + dir_.File("none.pem") + "]\n" + bundle,
       "appstore.root_certs: open "},
      {"appstore:\n  root_certs: [" + key + "]\n" + bundle, "appstore.root_certs: " + key},
      {"appstore:\n" + root, "appstore.bundle_ids: needed"},
      {"appstore:\n" + root + bundle + "  environments: [Xcode]\n", "appstore.environments: "},
      {"appstore:\n" + bundle + "  products: {beans60: sixty}\n", "appstore.products: beans60"},
      {"appstore:\n" + root + bundle + "  api: {key_id: K1, private_key: " + key + "}\n",
       "appstore.api.issuer_id: needed"},
      {"appstore:\n" + bundle + "  api: {key_id: K1, issuer_id: I, private_key: " + key + "}\n",
       "appstore.root_certs: needed with appstore.api"},
      {"appstore:\n" + root + bundle +
           "  api: {key_id: K1, issuer_id: I, private_key: " + dir_.File("root.pem") + "}\n",
       "appstore.api.private_key: "},
      {"appstore:\n" + bundle + "  ocsp: true\n", "appstore.ocsp: needs appstore.root_certs"},
      {"appstore:\n" + root + bundle + "  legacy_via_server_api: true\n",
       "appstore.legacy_via_server_api: needs appstore.api"},
  };
  for (const Case& c : cases) {
    Result<Settings> s = Read(c.yaml);
    // Has to stop the test on an unexpected success, because asking a success for its error aborts
    // the process.
    ASSERT_FALSE(s.ok()) << c.yaml;
    EXPECT_TRUE(s.error().text.starts_with(c.error_start)) << s.error().text;
  }
}

}  // namespace
}  // namespace varnholt::appstore
