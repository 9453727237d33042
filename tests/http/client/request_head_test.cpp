#include "http/request_head.h"

#include <gtest/gtest.h>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <sstream>
#include <string>

namespace velkhttp::detail {
namespace {

namespace http = boost::beast::http;

// What Beast's serializer sends for the same post.
std::string BeastPost(const std::string& resource, const std::string& host,
                      const std::string& body) {
  http::request<http::string_body> req{http::verb::post, resource, 11};
  req.set(http::field::host, host);
  req.set(http::field::user_agent, "VelkListener");
  req.set(http::field::content_type, "application/json");
  req.body() = body;
  req.prepare_payload();
  std::ostringstream out;
  out << req;
  return out.str();
}

struct HeadCase {
  const char* name;
  std::string resource;
  std::string host;
  std::string body;
};

class PostHead : public testing::TestWithParam<HeadCase> {};

TEST_P(PostHead, IsWhatBeastSends) {
  const HeadCase& c = GetParam();
  std::string head = "left from the post before, longer than the new head will be ............";
  WritePostHead(head, c.resource, c.host, "VelkListener", c.body.size());
  EXPECT_EQ(head + c.body, BeastPost(c.resource, c.host, c.body));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PostHead,
    testing::Values(HeadCase{"document", "/getDocument", "127.0.0.1:8000", R"({"o":{"i":{}}})"},
                    HeadCase{"query_and_default_port", "/a/b?x=1&y=%20", "example.com", "{}"},
                    HeadCase{"ipv6_host", "/", "[::1]:9000", std::string(70000, 'x')},
                    HeadCase{"empty_body", "/state", "localhost:1", ""}),
    [](const testing::TestParamInfo<HeadCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velkhttp::detail
