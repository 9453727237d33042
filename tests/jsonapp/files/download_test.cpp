// "/dn/" over a socket with a fake business tier: path forms, chunk loop,
// failures (first chunk: not-found; later chunk: broken-off reply) and a
// browser that goes away.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <thread>

#include "jsonapp/base64.h"
#include "jsonapp/file_doc.h"
#include "jsonapp/files/files_fixture.h"

namespace files_test {
namespace {

using namespace std::chrono_literals;

// Drives the download route from the browser's side while a scripted business tier answers the
// document requests behind it. A test installs a tier with SetBusiness(), sends a GET, then
// compares the reply with what BusinessCalls() and the log recorded. chunk_bytes() is shared by
// the tier and the expectations, and its text depends on the chunk number: chunk 1 starts with
// 'h', chunk 2 with 'o', chunk 3 with 'v', so chunks joined in the wrong order do not match.
// Recorded calls add up within one test, which is why loops over cases remember the count before
// each request.
std::string chunk_bytes(std::int64_t n, std::size_t size = 10) {
  std::string s(size, '\0');
  for (std::size_t k = 0; k < size; ++k) s[k] = static_cast<char>('a' + (n * 7 + k) % 26);
  return s;
}

// Replies to token and chunk requests: token "tok-" + key value; chunks of
// `size` bytes with "TotalChunks" `total`.
BusinessFn file_tier(json::value total, std::size_t size = 10, json::value doc_error = nullptr) {
  // Captures by copy, because the returned function is called long after file_tier() has returned
  // and its parameters are gone.
  return [=](const BusinessCall& c) {
    std::string doc = NumText(c.params.at("requestedDocumentID"));
    if (doc == "Queue_File_Download")
      return OiReply(
          TableDoc({{"FileToken", json::value("tok-" + NumText(c.params.at("RecordPK")))}}));
    // Any document other than the token request is taken for a chunk request; at() throws if it
    // has no "ChunkNumber".
    std::int64_t n = c.params.at("ChunkNumber").to_number<std::int64_t>();
    json::object i = TableDoc(
        {{"TotalChunks", total},
         {"Data", json::object{{"T>", "Byte[]"},
                               {"=", json::value(jsonapp::Base64Encode(chunk_bytes(n, size)))}}}});
    // Null stands for no "documentError" field at all, not for a field holding null.
    if (!doc_error.is_null()) i["documentError"] = doc_error;
    return OiReply(i);
  };
}

using DownloadTest = FilesFixture;

TEST_F(DownloadTest, PostIsRefused) {
  SetBusiness(file_tier(1));
  auto reply = testsupport::Post(port(), "/dn/pageid0001/queued/tok/report.pdf", "x");
  EXPECT_EQ(reply.status, 404u);
  EXPECT_EQ(reply.body, "404 page not found\n");
  EXPECT_TRUE(log().Contains("Aj_handle_download r.Method != GET u6m0vgock3"));
  // The method is checked before anything is asked of the business tier.
  EXPECT_TRUE(BusinessCalls().empty());
}

TEST_F(DownloadTest, PathFormsSendLowerCasedValues) {
  struct Case {
    const char* path;
    // True for the paths that name a record key: the handler must first trade the key for a file
    // token, which costs one more business call.
    bool token_request;
    const char* session_token;
    const char* page_id;
    const char* key_name;
    const char* key_value;
    const char* file_token;
  };
  // The expected values fit a path read from its end: file name, key value, key name, page id,
  // session token. With nothing between the prefix and the page id, the session token is the
  // prefix's own "dn", and "extra" further left has no effect. The "queued" form carries the file
  // token itself and sends an empty session token.
  const Case cases[] = {
      {"/dn/pageid0001/queued/tok/report.pdf", false, "", "pageid0001", "", "", "tok"},
      {"/dn/PageID0001/QUEUED/ToK/report.pdf", false, "", "pageid0001", "", "", "tok"},
      {"/dn/pageid0001/ID/42/report.pdf", true, "dn", "pageid0001", "id", "42", "tok-42"},
      {"/dn/S1/PageID0001/Id/42/Report.PDF", true, "s1", "pageid0001", "id", "42", "tok-42"},
      {"/dn/extra/S1/PageID0001/Id/42/Report.PDF", true, "s1", "pageid0001", "id", "42", "tok-42"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    SetBusiness(file_tier(1));
    std::size_t before = BusinessCalls().size();
    auto reply = testsupport::Get(port(), c.path);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, chunk_bytes(1));
    EXPECT_EQ(reply.Header("content-type"), "application/octet-stream");
    auto calls = BusinessCalls();
    // Drops the calls of earlier cases, so that calls[0] is the first one this request caused.
    calls.erase(calls.begin(), calls.begin() + static_cast<long>(before));
    ASSERT_EQ(calls.size(), c.token_request ? 2u : 1u);
    if (c.token_request) {
      const json::object& p = calls[0].params;
      EXPECT_EQ(NumText(p.at("requestedDocumentID")), "Queue_File_Download");
      EXPECT_EQ(NumText(p.at("sessionToken")), c.session_token);
      EXPECT_EQ(NumText(p.at("PKName")), c.key_name);
      EXPECT_EQ(NumText(p.at("RecordPK")), c.key_value);
      EXPECT_EQ(NumText(calls[0].o.at("page_id")), c.page_id);
    }
    const json::object& chunk = calls.back().params;
    EXPECT_EQ(NumText(chunk.at("requestedDocumentID")), "FILE_Download_Chunk");
    // "tok-42" appears nowhere in the path: the tier made it from RecordPK 42, so finding it here
    // shows that the token reply was carried into the chunk request.
    EXPECT_EQ(NumText(chunk.at("FileToken")), c.file_token);
    EXPECT_EQ(NumText(chunk.at("sessionToken")), c.session_token);
    EXPECT_EQ(NumText(chunk.at("ChunkNumber")), "1");
    EXPECT_EQ(NumText(calls.back().o.at("page_id")), c.page_id);
  }
}

TEST_F(DownloadTest, RefusedPaths) {
  SetBusiness(file_tier(1));
  struct Case {
    const char* path;
    const char* log_id;
  };
  // Each path fails for a different reason and has its own log id, so the id tells which check
  // refused it. The last two differ from an accepted path only in the file name or the page id.
  const Case cases[] = {
      {"/dn/a/queued/report.pdf", "m3bewloisi"},
      {"/dn/pageid0001/queued/tok/download", "nv6o92ffoe"},
      {"/dn/short/queued/tok/report.pdf", "r1urikclef"},
  };
  for (const Case& c : cases) {
    auto reply = testsupport::Get(port(), c.path);
    EXPECT_EQ(reply.status, 404u) << c.path;
    EXPECT_TRUE(log().Contains(c.log_id)) << c.path;
  }
  EXPECT_TRUE(BusinessCalls().empty());
}

TEST_F(DownloadTest, ChunksAreRequestedInOrderUntilTheTotal) {
  struct Case {
    const char* name;
    json::value total;
    json::value doc_error;
    int chunks;
  };
  // The total may come as a number or as text. Totals 0 and 1 both give one request, since the
  // total is known only from the first chunk's reply.
  const Case cases[] = {
      {"number", 3, nullptr, 3},
      {"text", "3", nullptr, 3},
      {"documentError text is ignored", 3, "something odd", 3},
      {"total 0", 0, nullptr, 1},
      {"total 1", 1, nullptr, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetBusiness(file_tier(c.total, 10000, c.doc_error));
    std::size_t before = BusinessCalls().size();
    auto reply = testsupport::Get(port(), "/dn/pageid0001/queued/tok/f.bin");
    std::string want;
    for (int n = 1; n <= c.chunks; ++n) want += chunk_bytes(n, 10000);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, want);
    auto calls = BusinessCalls();
    ASSERT_EQ(calls.size() - before, static_cast<std::size_t>(c.chunks));
    // Chunk n of this case is call before + n - 1, so the loop checks the order of the requests as
    // well as their number.
    for (int n = 1; n <= c.chunks; ++n)
      EXPECT_EQ(NumText(calls[before + n - 1].params.at("ChunkNumber")), std::to_string(n));
  }
}

// A download decodes each chunk into the buffer of a chunk written before:
// a shorter chunk after a longer one carries its own bytes only.
TEST_F(DownloadTest, ChunksOfChangingSizesArriveExactly) {
  const std::size_t sizes[] = {150000, 7, 90000, 0, 150001, 3, 64};
  const std::int64_t total = std::ssize(sizes);
  SetBusiness([&](const BusinessCall& c) {
    std::int64_t n = c.params.at("ChunkNumber").to_number<std::int64_t>();
    std::string bytes = chunk_bytes(n, sizes[n - 1]);
    return OiReply(
        TableDoc({{"TotalChunks", total},
                  {"Data", json::object{{"=", json::value(jsonapp::Base64Encode(bytes))}}}}));
  });
  auto reply = testsupport::Get(port(), "/dn/pageid0001/queued/tok/f.bin");
  std::string want;
  for (std::int64_t n = 1; n <= total; ++n) want += chunk_bytes(n, sizes[n - 1]);
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body.size(), want.size());
  EXPECT_TRUE(reply.body == want);
}

// The chunk answer is read from its text as any JSON reader would: escapes
// inside the base64 text, members in any order, "o" members beside "i".
TEST_F(DownloadTest, ChunkAnswerTextIsReadAsJson) {
  const std::string b64 = jsonapp::Base64Encode(chunk_bytes(1, 3000));
  std::string escaped;
  for (char c : b64)
    escaped += c == '/' ? std::string("\\/") : c == 'A' ? "\\u0041" : std::string(1, c);
  const std::string answer =
      R"({"o":{"page_id":"pageid0001","i":{"Rows":[[{"=":")" + escaped +
      R"(","T\u003e":"Byte[]"},1]],"Columns":[{"columnName":"Data"},{"columnName":"TotalChunks"}]},"x":[1,2]}})";
  SetBusiness([&](const BusinessCall&) { return fakes::FakeReply::Json(answer); });
  auto reply = testsupport::Get(port(), "/dn/pageid0001/queued/tok/f.bin");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_TRUE(reply.body == chunk_bytes(1, 3000));
}

TEST_F(DownloadTest, FirstChunkFailureIsNotFound) {
  struct Case {
    const char* name;
    BusinessFn tier;
    const char* log_id;
  };
  auto with_data = [](json::value data, json::value total = 1) {
    return [=](const BusinessCall&) {
      return OiReply(TableDoc({{"TotalChunks", total}, {"Data", data}}));
    };
  };
  const Case cases[] = {
      {"bad base64", with_data(json::object{{"=", "Zg="}}), "anwe49nuws"},
      {"no =", with_data(json::object{{"T>", "Byte[]"}}), "dqproq5f5k"},
      {"= not text", with_data(json::object{{"=", 5}}), "Value is not a string dqproq5f5k"},
      {"Data not an object", with_data("Zg=="), "g9ayn8n0ia"},
      {"TotalChunks not a number", with_data(json::object{{"=", "Zg=="}}, 1.5), "ue4iymkm31"},
      {"documentError not text",
       [](const BusinessCall&) {
         json::object i = TableDoc({{"TotalChunks", 1}, {"Data", json::object{{"=", "Zg=="}}}});
         i["documentError"] = 5;
         return OiReply(i);
       },
       "ms3vwpdcx3"},
      {"business tier answers no JSON",
       [](const BusinessCall&) { return fakes::FakeReply::Html("oops"); }, "fhgin10epy"},
      {"answer is a JSON array", [](const BusinessCall&) { return fakes::FakeReply::Json("[1]"); },
       "fhgin10epy"},
      {"answer not in the o/i form",
       [](const BusinessCall&) {
         return fakes::FakeReply::Json(R"({"i":{"TotalChunks":1,"Data":{"=":"Zg=="}}})");
       },
       "ue4iymkm31"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetBusiness(c.tier);
    auto reply = testsupport::Get(port(), "/dn/pageid0001/queued/tok/f.bin");
    EXPECT_EQ(reply.status, 404u);
    EXPECT_EQ(reply.body, "404 page not found\n");
    EXPECT_TRUE(log().WaitFor(c.log_id));
  }
  EXPECT_EQ(log().Count("Aj_handle_download chunked download error"), std::size(cases));
}

TEST_F(DownloadTest, LaterChunkFailureBreaksTheReplyOff) {
  BusinessFn good = file_tier(3, 100000);
  SetBusiness([good](const BusinessCall& c) {
    // Only chunk 2 fails. By then the 200 and the first 100000 bytes are on their way, so the
    // failure can show only in how the body ends.
    if (NumText(c.params.at("ChunkNumber")) == "2") return fakes::FakeReply::Html("oops");
    return good(c);
  });
  std::string raw = testsupport::RawExchange(
      port(), "GET /dn/pageid0001/queued/tok/f.bin HTTP/1.1\r\nHost: x\r\n\r\n",
      {.max_wait = 5000ms});
  EXPECT_EQ(raw.rfind("HTTP/1.1 200", 0), 0u) << raw.substr(0, 200);
  std::string head = raw.substr(0, raw.find("\r\n\r\n"));
  // Header names have no fixed case, so the head is lowered before the search.
  std::transform(head.begin(), head.end(), head.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  EXPECT_NE(head.find("transfer-encoding: chunked"), std::string::npos);
  // Compares a prefix only, because chunk-size lines may fall anywhere inside the 100000 bytes.
  EXPECT_NE(raw.find(chunk_bytes(1, 100000).substr(0, 5000)), std::string::npos);
  EXPECT_FALSE(raw.ends_with("0\r\n\r\n"));  // no clean end of the chunked body
  EXPECT_EQ(BusinessCalls().size(), 2u);     // chunk 3 is not asked for
  // The same "oops" reply logs this id when it answers the first chunk, as in
  // FirstChunkFailureIsNotFound; for a later chunk it must not appear.
  EXPECT_FALSE(log().Contains("fhgin10epy"));
}

// A chunk whose base64 fails ends the asking there, as any failed chunk does.
TEST_F(DownloadTest, LaterChunkWithBadBase64BreaksTheReplyOff) {
  BusinessFn good = file_tier(3, 100000);
  SetBusiness([good](const BusinessCall& c) {
    if (NumText(c.params.at("ChunkNumber")) != "2") return good(c);
    return OiReply(TableDoc({{"TotalChunks", 3}, {"Data", json::object{{"=", "Zg="}}}}));
  });
  std::string raw = testsupport::RawExchange(
      port(), "GET /dn/pageid0001/queued/tok/f.bin HTTP/1.1\r\nHost: x\r\n\r\n",
      {.max_wait = 5000ms});
  EXPECT_EQ(raw.rfind("HTTP/1.1 200", 0), 0u) << raw.substr(0, 200);
  EXPECT_NE(raw.find(chunk_bytes(1, 100000).substr(0, 5000)), std::string::npos);
  EXPECT_FALSE(raw.ends_with("0\r\n\r\n"));
  EXPECT_TRUE(log().WaitFor("anwe49nuws"));
  EXPECT_EQ(BusinessCalls().size(), 2u);  // chunk 3 is not asked for
  EXPECT_FALSE(log().Contains("fhgin10epy"));
}

TEST_F(DownloadTest, StopsAskingWhenTheBrowserHasGone) {
  // 1000 chunks of 200000 bytes make 200 MB, far more than socket buffers hold, so the download
  // cannot finish before the browser leaves.
  BusinessFn tier = file_tier(1000, 200000);
  SetBusiness(tier);
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port()});
    std::string get = "GET /dn/pageid0001/queued/tok/f.bin HTTP/1.1\r\nHost: x\r\n\r\n";
    boost::asio::write(socket, boost::asio::buffer(get));
    char some[1000];
    // read() returns only once all 1000 bytes are in, so the reply is under way when the socket's
    // destructor closes the connection.
    boost::asio::read(socket, boost::asio::buffer(some));  // the download has begun
  }                                                        // the browser goes away
  // Settled means that no new business call came in for 300 ms. The count is taken only then,
  // since the handler may notice the closed connection some chunks late.
  auto settled = [&] {
    std::size_t n = BusinessCalls().size();
    std::this_thread::sleep_for(300ms);
    return n == BusinessCalls().size();
  };
  while (!settled()) {
  }
  // The bound leaves room for chunks fetched before the close was noticed: 20 of them are 4 MB,
  // against 1000 for the whole file.
  EXPECT_LT(BusinessCalls().size(), 20u);
}

// The leading "f" keeps the name from being empty or starting with a digit. Dots and slashes are
// dropped, so "../x" becomes "fx", and so are both bytes of a UTF-8 "é".
TEST(FnameFromGuid, KeepsOnlyLettersAndDigits) {
  const std::pair<const char*, const char*> cases[] = {
      {"a-b-c", "fabc"}, {"0a1b-2c3d", "f0a1b2c3d"}, {"Abc123", "fAbc123"}, {"../x", "fx"},
      {"", "f"},         {"a\\b/c.d é", "fabcd"}};
  for (auto [guid, want] : cases) EXPECT_EQ(jsonapp::fnameFromGuid(guid), want) << guid;
}

}  // namespace
}  // namespace files_test
