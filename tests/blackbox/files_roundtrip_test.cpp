// A 50 MiB random file uploaded through "/up" of the real executable and
// downloaded through "/dn/" (queued and keyed forms) with the demo back-end
// comes back identical.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>

#include <random>

#include "demo/demo_server.h"
#include "ezjson/json_text.h"
#include "service_fixture.h"
#include "support/local_server.h"

namespace blackbox {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kFileBytes = 50 * 1024 * 1024;
constexpr const char* kBoundary = "RoundTripBoundary7d3";

// EVP_Digest fills md and sets len, which is 32 for SHA-256, and each byte becomes two lower-case
// hex digits, high half first. A byte 0xA7 gives "a" (0xA7 >> 4 = 10) and then "7" (0xA7 & 15 =
// 7), so the result has 64 characters.
std::string sha256(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int k = 0; k < len; ++k) {
    out += kHex[md[k] >> 4];
    out += kHex[md[k] & 15];
  }
  return out;
}

class FilesRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    auto table = std::make_shared<const demo::DocTable>(
        demo::StandardDocs(std::make_shared<demo::StateStore>()));
    tier_ = std::make_unique<testsupport::LocalServer>(demo::DemoHandler(table));
    ASSERT_NE(tier_->port(), 0);
    std::string url = tier_->base_url() + std::string(demo::kDocPath);
    auto run = dir_.RunListening([&](std::uint16_t p) {
      return R"({"locals":{"use_unencrypted_http":true,"port":)" + std::to_string(p) +
             R"(,"state_url":")" + url + R"(","get_doc_url":")" + url + R"("}})";
    });
    service_ = std::move(run.process);
    port_ = run.port;
    ASSERT_TRUE(service_ && port_);
  }
  void TearDown() override {
    service_->Signal(SIGINT);
    EXPECT_EQ(service_->Wait(20s), 0);
    tier_.reset();
  }

  ServiceDir dir_;
  std::unique_ptr<testsupport::LocalServer> tier_;
  std::uint16_t port_ = 0;
  std::unique_ptr<testsupport::ChildProcess> service_;
};

TEST_F(FilesRoundTrip, FiftyMebibytesComeBackIdentical) {
  std::string file(kFileBytes, '\0');
  std::mt19937_64 rng(std::random_device{}());
  // Each draw fills 8 bytes. The min() guards the end of a size that is not a multiple of 8;
  // 52428800 is one, so here every copy is a full 8 bytes.
  for (std::size_t k = 0; k < file.size(); k += 8) {
    std::uint64_t v = rng();
    std::memcpy(file.data() + k, &v, std::min<std::size_t>(8, file.size() - k));
  }
  // The page id and FileToken given here are what the download paths below ask for, so they must
  // change together.
  std::string file_data =
      R"({"o":{"page_id":"page000001","i":{"size":")" + std::to_string(kFileBytes) +
      R"(","session_id":"demo-sess","additional_params":{"FileToken":"RoundTrip1"}}}})";
  std::string body =
      std::string("--") + kBoundary +
      "\r\nContent-Disposition: form-data; name=\"file_data\"\r\n\r\n" + file_data + "\r\n--" +
      kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n" +
      "Content-Type: application/octet-stream\r\n\r\n" + file + "\r\n--" + kBoundary + "--\r\n";
  auto up = testsupport::Post(
      port_, "/up", body,
      {{"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}});
  body.clear();
  ASSERT_EQ(up.status, 200u) << up.error;
  // Rounds up to whole pieces of 204800 bytes: 52428800 bytes give exactly 256. The loop below
  // runs to k <= chunks, so the expected body has 257 lines, one more than there are pieces.
  const std::size_t chunks = (kFileBytes + 204799) / 204800;
  std::string all_accepted;
  for (std::size_t k = 0; k <= chunks; ++k) all_accepted += "\"{}\"\n";
  EXPECT_EQ(up.body, all_accepted) << up.body.substr(0, 300);

  const std::string want = sha256(file);
  for (const char* path :
       {"/dn/page000001/queued/roundtrip1/big.bin", "/dn/tok/page000001/id/RoundTrip1/big.bin"}) {
    auto down = testsupport::Get(port_, path);
    // Status and size are checked before the digest, so a failure tells a refused or cut-off
    // download from one with altered bytes.
    EXPECT_EQ(down.status, 200u) << path << down.error;
    EXPECT_EQ(down.body.size(), kFileBytes) << path;
    EXPECT_EQ(sha256(down.body), want) << path;
  }
}

}  // namespace
}  // namespace blackbox
