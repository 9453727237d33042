// The text of the "sess_id" cookie: one cookie for the whole site, out of
// reach of scripts, Secure on a TLS listener, a value of cookie-octets only.
#include <gtest/gtest.h>

#include <regex>

#include "jsonapp/js_handler.h"

namespace {

// "Wdy, DD Mon YYYY HH:MM:SS GMT"
constexpr const char* kHttpDate =
    R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d{2}:\d{2}:\d{2} GMT)";

TEST(SessionCookie, CoversTheWholeSiteAndIsHiddenFromScripts) {
  struct Case {
    bool secure;
    const char* attributes;
  };
  const Case cases[] = {
      {false, "; Path=/; HttpOnly; SameSite=Lax"},
      {true, "; Path=/; HttpOnly; SameSite=Lax; Secure"},
  };
  for (const Case& c : cases) {
    const std::string cookie = jsonapp::SessCookieValue("abc123", c.secure);
    const std::regex form(std::string("sess_id=abc123; Expires=") + kHttpDate + c.attributes);
    EXPECT_TRUE(std::regex_match(cookie, form)) << cookie;
  }
}

TEST(SessionCookie, ValueCannotAddAttributesOfItsOwn) {
  const std::string cookie = jsonapp::SessCookieValue("a;b c,d\"e\\f; Path=/x", false);
  EXPECT_EQ(cookie.rfind("sess_id=abcdefPath=/x; Expires=", 0), 0u) << cookie;
}

}  // namespace
