// The demo back-end's file store: uploaded chunks come back byte for byte in
// download chunks, by file token or by record key, tokens without case.
#include "demo/demo_files.h"

#include <gtest/gtest.h>

#include "ezjson/json_text.h"
#include "jsonapp/base64.h"
#include "jsonapp/file_doc.h"
#include "jsonapp/message_docs.h"

namespace demo {
namespace {

// Exercises the demo documents without a socket: answer() runs AnswerBody to its end on the
// calling thread and returns the reply's "i" part, or an empty object if the reply does not parse.
// Upload() and Download() loop over it one chunk at a time. They meet in table_, so a file must be
// uploaded through the same fixture before it can be read back.
json::object answer(const DocTable& table, const json::object& i) {
  json::object msg = jsonapp::Combine_oi(json::object{{"page_id", "page000001"}}, i);
  DocAnswer got = cloud::tasks::RunSync(AnswerBody(table, ezjson::Write(msg).value));
  EXPECT_EQ(got.status, 200u) << got.body;
  auto reply = ezjson::ParseObject(got.body);
  return reply.ok() ? *jsonapp::Split_oi(reply.value).i : json::object{};
}

json::object params(std::string doc, json::object p) {
  p["requestedDocumentID"] = doc;
  return json::object{{"T>", "jParameterList"}, {"params", std::move(p)}};
}

// The factor 31 is odd, so the pattern runs through all 256 byte values, zero bytes included,
// before it repeats.
std::string bytes_of(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t k = 0; k < n; ++k) s[k] = static_cast<char>(k * 31 + seed);
  return s;
}

class DemoFiles : public ::testing::Test {
 protected:
  void Upload(const std::string& token, const std::string& file, std::size_t chunk) {
    std::int64_t total = static_cast<std::int64_t>((file.size() + chunk - 1) / chunk);
    // Chunks count from 1. The "n == 1" arm sends one empty chunk for an empty file, with a total
    // of 0; otherwise the start offset stays below the file size, as substr() needs.
    for (std::int64_t n = 1; static_cast<std::size_t>(n - 1) * chunk < file.size() || n == 1; ++n) {
      std::string piece = file.substr((n - 1) * chunk, chunk);
      json::object i = jsonapp::Chunk_param_list("s", n, total, piece, piece.size(), token);
      EXPECT_FALSE(answer(table_, i).contains("err_id"));
      if (file.empty()) break;
    }
  }
  std::string Download(const std::string& token, std::int64_t* chunks = nullptr) {
    std::string all;
    for (std::int64_t n = 1;; ++n) {
      json::object i =
          answer(table_, params("FILE_Download_Chunk", {{"FileToken", token}, {"ChunkNumber", n}}));
      // An error reply has no table to read, so both readers fail and the caller gets a "<failed"
      // text instead of file bytes.
      auto total = jsonapp::IntFieldFromDoc(0, "TotalChunks", i);
      auto data = jsonapp::MapFieldFromDoc(0, "Data", i);
      if (total.err || data.err) return "<failed: " + ezjson::Write(i).value + ">";
      all += jsonapp::Base64Decode(std::string(data.value->at("=").as_string())).value;
      if (n >= total.value) {
        if (chunks) *chunks = n;
        return all;
      }
    }
  }

  // gtest builds a new fixture for each test, so no test sees the table of another.
  DocTable table_ = StandardDocs(std::make_shared<StateStore>());
};

TEST_F(DemoFiles, UploadedFilesComeBackByTokenAndByRecordKey) {
  for (std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{204800}, std::size_t{204800 * 2 + 7}}) {
    SCOPED_TRACE(size);
    std::string file = bytes_of(size, static_cast<int>(size));
    Upload("Tok-" + std::to_string(size), file, 204800);
    std::int64_t chunks = 0;
    EXPECT_EQ(Download("tok-" + std::to_string(size), &chunks), file);
    // Size 409607 needs (409607 + 204799) / 204800 = 3 chunks, the last of 7 bytes; size 0 rounds
    // to 0 but still costs one request.
    EXPECT_EQ(chunks,
              std::max<std::int64_t>(1, (static_cast<std::int64_t>(size) + 204799) / 204800));
    json::object token = answer(
        table_, params("Queue_File_Download", {{"RecordPK", "TOK-" + std::to_string(size)}}));
    EXPECT_EQ(jsonapp::StrFieldFromDoc(0, "FileToken", token).value, "tok-" + std::to_string(size));
  }
}

TEST_F(DemoFiles, RefusesUnknownFilesAndChunksOutOfOrder) {
  EXPECT_TRUE(
      answer(table_, params("Queue_File_Download", {{"RecordPK", "none"}})).contains("err_id"));
  EXPECT_TRUE(Download("none").starts_with("<failed"));
  std::string piece = "abc";
  answer(table_, jsonapp::Chunk_param_list("s", 1, 3, piece, 3, "t"));
  // Chunk 3 straight after chunk 1 is refused and must leave no bytes behind: had it been stored,
  // the download below would give "abcabc".
  json::object skipped = answer(table_, jsonapp::Chunk_param_list("s", 3, 3, piece, 3, "t"));
  EXPECT_EQ(skipped.at("err_id"), "dmf2order0");
  EXPECT_EQ(Download("t"), "abc");
}

}  // namespace
}  // namespace demo
