// The certificate pair: checked when it is loaded (what cannot be served is
// an error, what is odd a warning, each naming its cause), and replaced
// while the server serves: the next handshake gets the new pair, and a
// broken replacement leaves the old one in place.
#include <gtest/gtest.h>

#include <map>

#include "http/http_server_tls.h"
#include "support/local_server.h"
#include "support/temp_dir.h"
#include "support/test_cert.h"

namespace velkhttp {
namespace {

using testsupport::TestCert;
using testsupport::Validity;

Task<void> Hello(Exchange& ex) { co_await ex.res.Write("hello"); }

constexpr long kDay = 24 * 3600;

struct LoadCase {
  const char* name;
  std::string cert_pem;
  std::string key_pem;
  std::string error_part;    // empty: loads
  std::string warning_part;  // empty: no warning
};

TEST(ServerCertificatesLoad, EachFaultOfThePairIsNamed) {
  TestCert good;
  TestCert other("other.example");
  TestCert expired("localhost", Validity{-10 * kDay, -kDay});
  TestCert early("localhost", Validity{kDay, 10 * kDay});
  const LoadCase cases[] = {
      {"a good pair", good.CertPem(), good.KeyPem(), "", ""},
      {"a key with a passphrase is never asked for", good.CertPem(), good.EncryptedKeyPem("secret"),
       "is protected by a passphrase", ""},
      {"the server's certificate after another one", other.CertPem() + good.CertPem(),
       good.KeyPem(), "the chain is in the wrong order: certificate 2 of 2 belongs to the key", ""},
      {"a key of another certificate", good.CertPem(), other.KeyPem(),
       "does not belong to any certificate", ""},
      {"no certificate at all", "not a certificate\n", good.KeyPem(), "no start line", ""},
      {"a chain whose second certificate did not issue the first", good.CertPem() + other.CertPem(),
       good.KeyPem(), "", "certificate 2 of the file did not issue certificate 1"},
      {"expired", expired.CertPem(), expired.KeyPem(), "", "expired on"},
      {"not yet valid", early.CertPem(), early.KeyPem(), "", "is not valid before"},
  };
  const std::map<std::string, std::string> ids = {
      {"is protected by a passphrase", "h7umv9r0mq"},
      {"the chain is in the wrong order", "no45x4954a"},
      {"does not belong to any certificate", "hfmd6oydji"},
      {"did not issue", "rg82mgnvhy"},
      {"expired on", "b7hnteq0h8"},
      {"is not valid before", "6xkisjyaoe"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    dir.Write("c.pem", c.cert_pem);
    dir.Write("k.pem", c.key_pem);
    std::string cert_file = (dir.path() / "c.pem").string();
    std::vector<std::string> warnings;
    auto loaded = ServerCertificates::Load(cert_file, (dir.path() / "k.pem").string(), &warnings);
    std::string text = loaded.err ? loaded.err->Text() : "";
    std::string warned = warnings.empty() ? "" : warnings.front();
    if (c.error_part.empty()) {
      EXPECT_TRUE(loaded.ok()) << text;
    } else {
      EXPECT_NE(text.find(c.error_part), std::string::npos) << text;
    }
    EXPECT_EQ(warnings.size(), c.warning_part.empty() ? 0u : 1u) << warned;
    if (!c.warning_part.empty()) {
      EXPECT_NE(warned.find(c.warning_part), std::string::npos) << warned;
      EXPECT_NE(warned.find(cert_file), std::string::npos) << warned;
    }
    for (const auto& [part, id] : ids) {
      const std::string& said = text.find(part) != std::string::npos ? text : warned;
      if (said.find(part) != std::string::npos) {
        EXPECT_EQ(said.substr(said.size() - id.size()), id) << said;
      }
    }
  }
}

TEST(ServerCertificatesReload, NextHandshakeGetsTheNewPairAndABrokenOneKeepsTheOld) {
  TestCert first;
  TestCert second;
  testsupport::TempDir dir;
  dir.Write("c.pem", first.CertPem());
  dir.Write("k.pem", first.KeyPem());
  auto certs = ServerCertificates::Load((dir.path() / "c.pem").string(),
                                        (dir.path() / "k.pem").string(), nullptr);
  ASSERT_TRUE(certs.ok()) << certs.err->Text();
  testsupport::LocalServer srv(Hello, certs.value->Context());
  EXPECT_EQ(testsupport::PresentedCertificate(srv.port()), first.CertPem());
  EXPECT_FALSE(certs.value->FilesChanged());

  dir.Write("c.pem", second.CertPem() + "\n");  // another size: seen even within one tick
  dir.Write("k.pem", second.KeyPem());
  EXPECT_TRUE(certs.value->FilesChanged());
  EXPECT_FALSE(certs.value->Reload(nullptr));
  EXPECT_FALSE(certs.value->FilesChanged());
  EXPECT_EQ(testsupport::PresentedCertificate(srv.port()), second.CertPem());

  // A certificate replaced without its key: the pair does not match.
  dir.Write("c.pem", first.CertPem() + "\n\n");
  auto err = certs.value->Reload(nullptr);
  ASSERT_TRUE(err);
  EXPECT_NE(err->Text().find("does not belong"), std::string::npos) << err->Text();
  EXPECT_FALSE(certs.value->FilesChanged());  // not tried again until it changes again
  EXPECT_EQ(testsupport::PresentedCertificate(srv.port()), second.CertPem());
}

}  // namespace
}  // namespace velkhttp
