// The file routes set the same site-wide "sess_id" cookie as the ajax route,
// so a page's uploads and downloads run in the session of its ajax calls.
#include <gtest/gtest.h>

#include "jsonapp/base64.h"
#include "jsonapp/file_doc.h"
#include "jsonapp/files/files_fixture.h"

namespace files_test {
namespace {

using SessionCookieRoutes = FilesFixture;

// The cookie without its Expires attribute, which moves with the clock.
std::string without_expiry(const std::optional<std::string>& cookie) {
  if (!cookie) return "<no cookie>";
  std::string text = *cookie;
  std::size_t at = text.find("; Expires=");
  if (at == std::string::npos) return text;
  std::size_t end = text.find(';', at + 2);
  return text.erase(at, end == std::string::npos ? std::string::npos : end - at);
}

TEST_F(SessionCookieRoutes, UploadAndDownloadSetTheSiteWideCookie) {
  SetBusiness([](const BusinessCall&) {
    return OiReply(
        TableDoc({{"TotalChunks", 1},
                  {"Data", json::object{{"T>", "Byte[]"}, {"=", jsonapp::Base64Encode("hi")}}}}));
  });
  constexpr const char* kBoundary = "----CookieBoundary";
  const std::string form =
      std::string("--") + kBoundary +
      "\r\nContent-Disposition: form-data; name=\"file_data\"\r\n\r\n" +
      R"({"o":{"page_id":"pageid0001","i":{"size":"0","session_id":"s","additional_params":{"FileToken":"t"}}}})" +
      "\r\n--" + kBoundary +
      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n\r\n\r\n--" +
      kBoundary + "--\r\n";
  auto post = [&] {
    return testsupport::Post(
        port(), "/up", form,
        {{"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}});
  };
  auto get = [&] { return testsupport::Get(port(), "/dn/pageid0001/queued/t/a.txt"); };

  const std::string site_wide = "sess_id=fake-session; Path=/; HttpOnly; SameSite=Lax";
  auto uploaded = post();
  auto downloaded = get();
  EXPECT_EQ(downloaded.body, "hi");
  EXPECT_EQ(without_expiry(uploaded.Header("set-cookie")), site_wide);
  EXPECT_EQ(without_expiry(downloaded.Header("set-cookie")), site_wide);

  handlers().SetSecureCookies(true);
  EXPECT_EQ(without_expiry(post().Header("set-cookie")), site_wide + "; Secure");
  EXPECT_EQ(without_expiry(get().Header("set-cookie")), site_wide + "; Secure");
}

}  // namespace
}  // namespace files_test
