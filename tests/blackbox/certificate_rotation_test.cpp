// A renewed certificate reaches the running service's next handshakes: one
// replaced on disk within a few seconds, one loaded at SIGHUP at once; a
// broken replacement is logged and the old pair stays.
#include <gtest/gtest.h>
#include <signal.h>

#include "service_fixture.h"
#include "support/test_cert.h"

namespace blackbox {
namespace {

using namespace std::chrono_literals;
using testsupport::PresentedCertificate;
using testsupport::TestCert;

class Rotation : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.dir().Write("tls/c.pem", first_.CertPem());
    dir_.dir().Write("tls/k.pem", first_.KeyPem());
    std::string tls = dir_.dir().str() + "/tls";
    auto run = dir_.RunListening([&](std::uint16_t p) {
      return R"({"locals":{"port":)" + std::to_string(p) +
             R"(,"apache_file_info":{"cert_file_path":")" + tls + R"(/c.pem","key_file_path":")" +
             tls + R"(/k.pem"}}})";
    });
    service_ = std::move(run.process);
    port_ = run.port;
    ASSERT_TRUE(service_ && port_);
    ASSERT_TRUE(WaitUntil([&] { return PresentedCertificate(port_) == first_.CertPem(); }, 20s))
        << service_->Stdout();
  }
  void Replace(const std::string& cert_pem, const std::string& key_pem) {
    // As a renewal tool does: whole new files moved into place.
    dir_.dir().Write("tls/c.new", cert_pem);
    dir_.dir().Write("tls/k.new", key_pem);
    std::filesystem::rename(dir_.dir().path() / "tls/k.new", dir_.dir().path() / "tls/k.pem");
    std::filesystem::rename(dir_.dir().path() / "tls/c.new", dir_.dir().path() / "tls/c.pem");
  }
  bool Logged(const std::string& part) {
    return WaitUntil([&] { return service_->Stdout().find(part) != std::string::npos; }, 10s);
  }

  TestCert first_;
  TestCert second_{"localhost"};
  ServiceDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<testsupport::ChildProcess> service_;
};

TEST_F(Rotation, ReplacedFilesAreServedWithinSecondsAndABrokenPairKeepsTheOld) {
  Replace(second_.CertPem(), second_.KeyPem());
  EXPECT_TRUE(WaitUntil([&] { return PresentedCertificate(port_) == second_.CertPem(); }, 10s))
      << service_->Stdout();
  EXPECT_TRUE(Logged("tls: certificate loaded again (the files changed)")) << service_->Stdout();

  // The new certificate came without its key.
  Replace(first_.CertPem(), second_.KeyPem());
  EXPECT_TRUE(Logged("cannot be used; the previous ones are still served q6gm5odmph"))
      << service_->Stdout();
  EXPECT_EQ(PresentedCertificate(port_), second_.CertPem());
  EXPECT_TRUE(service_->Running());
  service_->Signal(SIGINT);
  EXPECT_EQ(service_->Wait(20s), 0);
}

TEST_F(Rotation, SighupLoadsThePairAtOnce) {
  Replace(second_.CertPem(), second_.KeyPem());
  service_->Signal(SIGHUP);
  EXPECT_TRUE(WaitUntil([&] { return PresentedCertificate(port_) == second_.CertPem(); }, 10s));
  EXPECT_TRUE(
      Logged("tls: certificate loaded again (reload requested); new connections get it q3x8s1mjtz"))
      << service_->Stdout();
  EXPECT_TRUE(service_->Running());
  service_->Signal(SIGTERM);
  EXPECT_EQ(service_->Wait(20s), 0);
}

}  // namespace
}  // namespace blackbox
