// "/up" over a socket with a fake business tier: the form checks, chunk
// counts and sizes, the chunk documents, and the failures of the chunk loop.
#include <gtest/gtest.h>

#include "jsonapp/base64.h"
#include "jsonapp/file_doc.h"
#include "jsonapp/files/files_fixture.h"
#include "jsonapp/reply_queue.h"
#include "support/wait_until.h"

namespace files_test {
namespace {

// Test sizes are built from the handler's own constant, so the boundary cases stay on the boundary
// if it changes.
constexpr std::size_t kChunk = jsonapp::kUploadChunkBytes;
constexpr const char* kBoundary = "----TestFormBoundary42";

// size_json is pasted in as raw JSON, so the caller picks its type: "\"5\"" gives a string and "5"
// a number. The handler must tell the two apart.
std::string file_data(const std::string& size_json, const std::string& page_id = "pageid0001") {
  return R"({"o":{"page_id":")" + page_id + R"(","x":"kept","i":{"size":)" + size_json +
         R"(,"session_id":"biz-sess","additional_params":{"FileToken":"ftok","Other":1}}}})";
}

// The blank line ends the part's headers, and the CRLF after the data belongs to the next
// delimiter, not to the data.
std::string form_part(const std::string& disposition, const std::string& data) {
  return std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; " + disposition +
         "\r\n\r\n" + data + "\r\n";
}
// The two dashes after the boundary mark the end of the whole form. A body without this line
// counts as broken off.
std::string form_end() { return std::string("--") + kBoundary + "--\r\n"; }

std::string upload_form(const std::string& size_json, const std::string& file) {
  return form_part(R"(name="file_data")", file_data(size_json)) +
         form_part(R"(name="file"; filename="C:\\docs\\a.bin")", file) + form_end();
}

// k * 131 alone would repeat every 256 bytes. Adding k / 7 makes byte 256 come out as 36 where
// byte 0 is 0, and stretches the period to 896 bytes, so misplaced data is more likely to show up
// in a comparison.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t k = 0; k < n; ++k) s[k] = static_cast<char>((k * 131 + k / 7) & 0xFF);
  return s;
}

// The body's answers, each decoded twice (a JSON string holding JSON).
std::vector<std::string> answers(const std::string& body) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // A line feed at the very end leaves start equal to the size, so it adds no empty answer.
  while (start < body.size()) {
    std::size_t eol = body.find('\n', start);
    // Without a further line feed, eol is npos and the count is huge; substr then cuts it to the
    // rest of the body.
    auto outer = ezjson::Parse(body.substr(start, eol - start));
    // Only the outer string is opened here; the JSON inside stays text for the caller. A line of
    // another kind becomes a marker, so that the count still fits and the comparison shows which
    // line was wrong.
    out.push_back(outer && outer.value.is_string() ? std::string(outer.value.get_string())
                                                   : "<not a string>");
    if (eol == std::string::npos) break;
    start = eol + 1;
  }
  return out;
}

std::string err_id(const std::string& answer) {
  auto obj = ezjson::ParseObject(answer);
  return obj && obj.value.contains("err_id") ? NumText(obj.value.at("err_id")) : "<none>";
}

// The cell values of an uploaded chunk document.
struct SentChunk {
  std::int64_t num;
  std::int64_t total;
  std::string bytes;
  std::string token;
};
// Reads the cells by column name through the same helpers the program uses. The data cell is an
// object with the Base64 text under "=", decoded here so that tests compare raw bytes. A request
// without a "Document" object makes at() or as_object() throw.
SentChunk sent(const BusinessCall& c) {
  const json::object& doc = c.params.at("Document").as_object();
  auto data = jsonapp::MapFieldFromDoc(0, "Data", doc);
  return {jsonapp::IntFieldFromDoc(0, "CurrentChunkNum", doc).value,
          jsonapp::IntFieldFromDoc(0, "TotalChunks", doc).value,
          jsonapp::Base64Decode(NumText(data.value->at("="))).value,
          jsonapp::StrFieldFromDoc(0, "FileToken", doc).value};
}

class UploadTest : public FilesFixture {
 protected:
  // The boundary in the header has to be the one form_part writes, or the server would find no
  // parts.
  testsupport::HttpReply upload(const std::string& body) {
    return testsupport::Post(
        port(), "/up", body,
        {{"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}});
  }
};

// Refusals come back with status 200 and a single answer, so the page can tell them from success
// only by err_id. The cases follow the form from the outside in: method, content type, first part,
// its fields, second part.
TEST_F(UploadTest, RefusedRequests) {
  struct Case {
    const char* name;
    std::string method;
    std::string content_type;
    std::string body;
    const char* id;
    const char* log;
  };
  std::string mp = std::string("multipart/form-data; boundary=") + kBoundary;
  const Case cases[] = {
      {"GET", "GET", mp, "", "nd9x5kfhhp", "r.Method == GET"},
      {"not multipart", "POST", "application/json", "{}", "ivgtak50x6", "isn't multipart"},
      {"file first", "POST", mp, form_part(R"(name="f"; filename="a")", "x") + form_end(),
       "ej0q1mz7sx", "file_data is required and must be first."},
      {"no parts", "POST", mp, form_end(), "ej0q1mz7sx", "file_data is required"},
      {"file_data not JSON", "POST", mp, form_part(R"(name="file_data")", "{nope") + form_end(),
       "bfnaxxp2zl", "could not serialize"},
      {"short page id", "POST", mp,
       form_part(R"(name="file_data")", file_data(R"("1")", "short")) + form_end(), "eqa1hg2xg7",
       "eqa1hg2xg7"},
      {"size as a number", "POST", mp, upload_form("5", "hello"), "iuw6nodsim",
       "file_data.size is required"},
      {"size -1", "POST", mp, upload_form(R"("-1")", "x"), "iuw6nodsim",
       "file_data.size must be a positive integer"},
      {"no second part", "POST", mp,
       form_part(R"(name="file_data")", file_data(R"("1")")) + form_end(), "gvzjnjfjhk",
       "A file must be directly after the file data"},
      {"second part without a file name", "POST", mp,
       form_part(R"(name="file_data")", file_data(R"("1")")) + form_part(R"(name="note")", "x") +
           form_end(),
       "nxj2ik0h1d", "A file must be directly after the file data nxj2ik0h1d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Call is used instead of upload because the cases vary the method and the content type.
    auto reply =
        testsupport::Call(port(), {c.method, "/up", c.body, {{"Content-Type", c.content_type}}});
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.Header("content-type"), "application/json");
    auto got = answers(reply.body);
    ASSERT_EQ(got.size(), 1u) << reply.body;
    EXPECT_EQ(err_id(got[0]), c.id);
    EXPECT_TRUE(log().Contains(c.log));
  }
  // Calls pile up over the whole test, so one check after the loop covers every case: a refused
  // form must not reach the business tier.
  EXPECT_TRUE(BusinessCalls().empty());
  // Repeats the "no second part" case for the one thing the table does not hold: err_obj names the
  // end of the form as the cause.
  auto no_file =
      answers(upload(form_part(R"(name="file_data")", file_data(R"("1")")) + form_end()).body);
  EXPECT_EQ(ezjson::ParseObject(no_file[0]).value.at("err_obj"), "EOF");
}

// Calls get_file_info directly, without a socket. Each new id belongs to a check that the input
// reaches only by passing the earlier ones, so swapping two checks shows up as a wrong id. These
// ids are the function's own: through the route, a numeric size is answered with iuw6nodsim, not
// tap3v5nm9q.
TEST_F(UploadTest, FileInfoChecksInOrder) {
  struct Case {
    const char* i;
    const char* id;
    const char* err;
  };
  // "99999999999999999999" is all digits but does not fit in 64 bits, so it fails as a number.
  // "+3" passes the size check and is refused only for its missing session_id.
  const Case cases[] = {
      {R"({})", "tap3v5nm9q", "file_data.size is required"},
      {R"({"size":5})", "tap3v5nm9q", "file_data.size is required"},
      {R"({"size":"12x"})", "iv4m5ijtvj", "file_data.size must be a positive integer"},
      {R"({"size":"99999999999999999999"})", "iv4m5ijtvj",
       "file_data.size must be a positive integer"},
      {R"({"size":"+3"})", "gxt35w5ojs", "file_data.session_id is required"},
      {R"({"size":"3","session_id":""})", "sj0bg1u3id",
       "file_data.session_id must be a a valid session id"},
      {R"({"size":"3","session_id":7})", "sj0bg1u3id",
       "file_data.session_id must be a a valid session id"},
      {R"({"size":"3","session_id":"s"})", "tjs7etlhr7", "additional_params is required"},
      {R"({"size":"3","session_id":"s","additional_params":[]})", "d9nmd3qkvp",
       "additional_params must be a json object"},
      {R"({"size":"3","session_id":"s","additional_params":{}})", "qwjb44to9t",
       "FileToken is required"},
      {R"({"size":"3","session_id":"s","additional_params":{"FileToken":1}})", "tqfzcwj6q5",
       "FileToken must be a string"},
  };
  for (const Case& c : cases) {
    jsonapp::FileInfo info = jsonapp::get_file_info(ezjson::ParseObject(c.i).value);
    EXPECT_FALSE(info.ok) << c.i;
    // The whole encoded object is compared, which also pins err_obj to empty text.
    EXPECT_EQ(ezjson::Write(info.error).value,
              std::string(R"({"err":")") + c.err + R"(","err_id":")" + c.id + R"(","err_obj":""})");
  }
  // The lowest values that pass: size zero is allowed, and FileToken has to be a string but may be
  // empty.
  jsonapp::FileInfo ok = jsonapp::get_file_info(
      ezjson::ParseObject(R"({"size":"0","session_id":"s","additional_params":{"FileToken":""}})")
          .value);
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.size, 0);
}

// The declared size and the bytes that arrive are varied separately: the declared size sets the
// announced total, the bytes set how many chunks are sent.
TEST_F(UploadTest, ChunkCountsAndSizes) {
  struct Case {
    const char* name;
    std::string size;
    std::size_t file_bytes;
    std::vector<std::size_t> chunk_sizes;
    // The declared size divided by kChunk, rounded up: kChunk + 1 gives 2. It is not corrected by
    // what arrives, so a declared 10 stays at 1 while two chunks are sent, and 5 * kChunk stays at
    // 5 for a 3-byte file.
    std::int64_t total;
  };
  const Case cases[] = {
      {"empty", R"("0")", 0, {}, 0},
      {"exactly one chunk", "\"" + std::to_string(kChunk) + "\"", kChunk, {kChunk}, 1},
      {"one byte more", "\"" + std::to_string(kChunk + 1) + "\"", kChunk + 1, {kChunk, 1}, 2},
      {"longer than declared", R"("10")", 2 * kChunk, {kChunk, kChunk}, 1},
      {"shorter than declared", "\"" + std::to_string(5 * kChunk) + "\"", 3, {3}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier cases have left their calls in the list, so this case's calls start at this index.
    std::size_t before = BusinessCalls().size();
    std::string file = pattern(c.file_bytes);
    auto reply = upload(upload_form(c.size, file));
    auto got = answers(reply.body);
    // One "{}" for each chunk and one for the end of the upload, so an empty file still gets one
    // answer.
    EXPECT_EQ(got, std::vector<std::string>(c.chunk_sizes.size() + 1, "{}")) << reply.body;
    auto calls = BusinessCalls();
    ASSERT_EQ(calls.size() - before, c.chunk_sizes.size());
    std::string joined;
    for (std::size_t k = 0; k < c.chunk_sizes.size(); ++k) {
      SentChunk s = sent(calls[before + k]);
      // Chunk numbers start at 1, while k starts at 0.
      EXPECT_EQ(s.num, static_cast<std::int64_t>(k + 1));
      EXPECT_EQ(s.total, c.total);
      EXPECT_EQ(s.bytes.size(), c.chunk_sizes[k]);
      EXPECT_EQ(s.token, "ftok");
      joined += s.bytes;
    }
    // Sizes alone would not notice swapped or repeated data; the joined bytes do.
    EXPECT_EQ(joined, file);
  }
}

TEST_F(UploadTest, ChunkDocumentsRepeatTheOPartOnly) {
  auto reply = upload(upload_form("\"" + std::to_string(kChunk + 5) + "\"", pattern(kChunk + 5)));
  // kChunk + 5 bytes make two chunks, and the closing answer is the third.
  EXPECT_EQ(answers(reply.body).size(), 3u);
  auto cookie = reply.Header("set-cookie");
  ASSERT_TRUE(cookie);
  // rfind from position 0 can match only at the start, so this is a prefix test; the cookie's
  // attributes after it are left open.
  EXPECT_EQ(cookie->rfind("sess_id=fake-session;", 0), 0u);
  for (const BusinessCall& c : BusinessCalls()) {
    // "page_id" and the unknown member "x" travel with each chunk. The session id from file_data
    // goes out as sessionToken instead.
    EXPECT_EQ(ezjson::Write(c.o).value, R"({"page_id":"pageid0001","x":"kept"})");
    EXPECT_EQ(NumText(c.params.at("sessionToken")), "biz-sess");
    EXPECT_EQ(NumText(c.params.at("requestedDocumentID")), "FILE_Upload_Chunk");
  }
  EXPECT_FALSE(log().Contains("biz-sess"));  // the debug line leaves the tokens out
  EXPECT_FALSE(log().Contains("ftok"));
  // The member is still logged, but with its value blanked.
  EXPECT_TRUE(log().Contains(R"("session_id":"")"));
  // The form sent a full path as the file name; only its last component is logged.
  EXPECT_TRUE(log().Contains("In Aj_handle_upload a.bin " + std::to_string(kChunk + 5) + " bytes"));
}

// An unreadable reply is not reported in the upload's own response. The page has to learn of it by
// polling its queue.
TEST_F(UploadTest, BusinessFailureOnChunkThreeGoesToThePagesQueue) {
  SetBusiness([](const BusinessCall& c) {
    auto s = sent(c);
    if (s.num == 3) return fakes::FakeReply::Html("<html>down</html>");
    return OiReply(json::object{});
  });
  auto reply = upload(upload_form("\"" + std::to_string(5 * kChunk) + "\"", pattern(5 * kChunk)));
  // One "{}" for each chunk sent, with neither an error nor the closing answer after them.
  EXPECT_EQ(answers(reply.body), std::vector<std::string>(3, "{}"));
  auto calls = BusinessCalls();
  ASSERT_EQ(calls.size(), 3u);  // chunks 4 and 5 are not sent
  // The queue is found by page id, so this must be the default id that file_data puts in the form.
  jsonapp::CmdList polled =
      cloud::tasks::RunSync(jsonapp::PollCmds(jsonapp::cmd_chans().PollChanOut, "pageid0001"));
  ASSERT_EQ(polled.size(), 1u);
  EXPECT_EQ(NumText(polled[0].at("err_id")), "gph3fis59h");
}

// Unlike an unreadable reply, a refusal reaches the page twice: as the last answer of the upload
// and through its queue.
TEST_F(UploadTest, ChunkRefusedByTheBusinessTierEndsTheUploadWithItsError) {
  const json::object refusal{{"err_id", "biz7refuse"}, {"err", "no room"}, {"err_obj", ""}};
  struct Case {
    const char* name;
    fakes::FakeReply reply;
  };
  // The same refusal arrives in two shapes, and both have to be recognized.
  const Case cases[] = {
      {"error object in the payload", OiReply(refusal)},
      {"error object as the whole reply", fakes::FakeReply::Json(ezjson::Write(refusal).value)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t before = BusinessCalls().size();
    SetBusiness([&c](const BusinessCall& call) {
      // The other chunks get an err_id that is present but empty, which must count as success.
      return sent(call).num == 2 ? c.reply : OiReply(json::object{{"err_id", ""}});
    });
    auto reply = upload(upload_form("\"" + std::to_string(4 * kChunk) + "\"", pattern(4 * kChunk)));
    auto got = answers(reply.body);
    // Chunk 2 still gets its "{}" and the refusal follows as a separate answer, so there are three
    // answers for two chunks.
    ASSERT_EQ(got.size(), 3u) << reply.body;
    EXPECT_EQ(got[0], "{}");
    EXPECT_EQ(got[1], "{}");
    EXPECT_EQ(ezjson::ParseObject(got[2]).value, refusal);
    EXPECT_EQ(BusinessCalls().size() - before, 2u);  // chunks 3 and 4 are not sent
    jsonapp::CmdList polled =
        cloud::tasks::RunSync(jsonapp::PollCmds(jsonapp::cmd_chans().PollChanOut, "pageid0001"));
    // Exactly one command in the second case too, so the first case's poll must have taken its own
    // away.
    ASSERT_EQ(polled.size(), 1u);
    // The queue gets the reply as a whole, not just the error object taken out of it.
    EXPECT_EQ(ezjson::Write(polled[0]).value, c.reply.body);
    EXPECT_TRUE(log().Contains("In Aj_handle_upload chunk 2 refused:"));
  }
}

TEST_F(UploadTest, FilePartBreakingOffIsAnErrorAndItsChunkIsNotSent) {
  // The body ends inside the file part: no closing boundary.
  std::string body =
      form_part(R"(name="file_data")", file_data("\"" + std::to_string(2 * kChunk) + "\"")) +
      std::string("--") + kBoundary +
      "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n\r\n" +
      pattern(kChunk + 1000);
  // The file part holds kChunk + 1000 bytes. The first chunk is complete and goes out; the rest is
  // cut short by the missing boundary and must not be passed off as a last chunk.
  auto got = answers(upload(body).body);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "{}");
  // Compared with the handler's constant, since the log check below looks for the same id.
  EXPECT_EQ(err_id(got[1]), jsonapp::kUploadReadErrId);
  EXPECT_EQ(ezjson::ParseObject(got[1]).value.at("err_obj"), "multipart: unexpected EOF");
  ASSERT_EQ(BusinessCalls().size(), 1u);
  EXPECT_EQ(sent(BusinessCalls()[0]).bytes.size(), kChunk);
  EXPECT_TRUE(log().Contains(std::string("Error: multipart: unexpected EOF ") +
                             std::string(jsonapp::kUploadReadErrId)));
}

// The answers leave as they are decided: the first chunk's "{}" reaches the
// browser while the rest of the body is still to come.
TEST_F(UploadTest, EachAnswerArrivesWhileTheBodyIsStillComing) {
  const std::string file = pattern(kChunk + 100);
  const std::string body = upload_form("\"" + std::to_string(file.size()) + "\"", file);
  // Sent a little past the first chunk's bytes (the reader looks ahead for
  // the boundary); the rest waits.
  const std::size_t first_part = body.find(file) + kChunk + 60;
  testsupport::Client client(port());
  client.WriteRaw(
      "POST /up HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
      "boundary=" +
      std::string(kBoundary) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
      body.substr(0, first_part));
  std::string got;
  auto read_until = [&](std::string_view part, std::size_t times) {
    return testsupport::WaitUntil(
        [&] {
          boost::system::error_code ec;
          std::size_t ready = client.socket().available(ec);
          if (!ec && ready > 0) {
            std::string piece(ready, '\0');
            piece.resize(client.socket().read_some(boost::asio::buffer(piece), ec));
            got += piece;
          }
          std::size_t seen = 0;
          for (auto at = got.find(part); at != std::string::npos; at = got.find(part, at + 1))
            ++seen;
          return seen >= times;
        },
        std::chrono::seconds(10));
  };
  const std::string accepted = "\"{}\"\n";
  ASSERT_TRUE(read_until(accepted, 1)) << got;
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
  client.WriteRaw(body.substr(first_part));
  ASSERT_TRUE(read_until(accepted, 3)) << got;
  EXPECT_EQ(BusinessCalls().size(), 2u);
}

}  // namespace
}  // namespace files_test
