// File documents of the demo back-end over a folder of files.
#include "demo/demo_files.h"

#include <fstream>
#include <random>

#include "jsonapp/base64.h"
#include "jsonapp/file_doc.h"
#include "jsonapp/message_docs.h"

namespace demo {
namespace {

namespace fs = std::filesystem;

// Error codes of the demo file store.
constexpr std::string_view kBadChunk = "dmf1chunk0";
constexpr std::string_view kOutOfOrder = "dmf2order0";
constexpr std::string_view kNoFile = "dmf3nofile";
constexpr std::string_view kDiskFailed = "dmf4disk00";
constexpr std::string_view kNoToken = "dmf5notokn";

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char above 127 may be.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string text_of(const json::object& obj, std::string_view key) {
  const json::value* v = obj.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Builds a table with a single row. Column descriptions and cells are filled in the same loop, so
// a cell's position always matches its column's.
json::object table_doc(std::initializer_list<std::pair<const char*, json::value>> cells) {
  json::array cols, row;
  for (const auto& [name, value] : cells) {
    cols.push_back(json::object{{"T>", "jColumnInfo"}, {"columnName", name}});
    row.push_back(value);
  }
  return json::object{{"T>", "jDocument"},
                      {"Success", true},
                      {"Columns", std::move(cols)},
                      {"Rows", json::array{std::move(row)}}};
}

// Writes (chunk 1: a fresh file) or appends the bytes; false on failure.
bool store_bytes(const fs::path& file, bool first, const std::string& bytes) {
  // Chunk 1 truncates, so uploading under a token again replaces the old file instead of growing
  // it; later chunks are appended, which is why UploadChunk checks their order.
  std::ofstream out(file, std::ios::binary | (first ? std::ios::trunc : std::ios::app));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// found with empty bytes means the file exists but the chunk number lies outside it; found false
// means the file could not be read.
struct ReadChunk {
  bool found = false;
  std::int64_t total = 0;
  std::string bytes;
};

// Chunk numbers start at 1. For a file of 500000 bytes, chunk 3 starts at 409600 and holds the
// remaining 90400 bytes.
ReadChunk read_chunk(const fs::path& file, std::int64_t chunk_num) {
  ReadChunk r;
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  if (ec) return r;
  r.found = true;
  // Rounds up, so a partly filled last chunk counts: 500000 bytes make 3 chunks, 204800 make 1,
  // and an empty file makes 0.
  r.total = (static_cast<std::int64_t>(size) + kDownloadChunkBytes - 1) / kDownloadChunkBytes;
  std::int64_t start = (chunk_num - 1) * kDownloadChunkBytes;
  if (chunk_num < 1 || start >= static_cast<std::int64_t>(size))
    return r;  // past the end: no bytes
  std::int64_t n =
      std::min<std::int64_t>(kDownloadChunkBytes, static_cast<std::int64_t>(size) - start);
  r.bytes.resize(static_cast<std::size_t>(n));
  std::ifstream in(file, std::ios::binary);
  in.seekg(start);
  in.read(r.bytes.data(), n);
  // Opening failed, or the file became shorter after its size was taken. Either way the chunk is
  // incomplete and must not be handed out as good data.
  if (!in) r.found = false;
  return r;
}

}  // namespace

// Two random numbers in the name keep stores of different processes apart. The folder is created
// first because the constructor expects it to exist.
std::shared_ptr<FileStore> FileStore::InTempFolder() {
  std::random_device rd;
  fs::path folder = fs::temp_directory_path() /
                    ("demo_tier_files_" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(folder);
  return std::make_shared<FileStore>(folder, true);
}

FileStore::FileStore(fs::path folder, bool owned) : folder_(std::move(folder)), owned_(owned) {}

// A folder passed in without ownership is left untouched, files included.
FileStore::~FileStore() {
  if (!owned_) return;
  std::error_code ignored;  // a leftover temporary folder harms nothing
  fs::remove_all(folder_, ignored);
}

// Each byte of the lower-cased token becomes two hex digits, high half first: "Ab" gives
// "t6162.bin". Slashes and dots turn into digits too, so a token cannot name another folder.
// Lower-casing here means every caller reaches the same file, whatever case it passes.
fs::path FileStore::PathOf(const std::string& token) const {
  // Hex keeps any token a plain, distinct file name.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = "t";
  for (unsigned char c : lower(token)) {
    name += kHex[c >> 4];
    name += kHex[c & 15];
  }
  return folder_ / (name + ".bin");
}

Task<json::object> FileStore::UploadChunk(const DocCall& call) {
  const json::value* doc_value = call.params.if_contains("Document");
  if (doc_value == nullptr || !doc_value->is_object())
    co_return OiReply(call, ErrorObject(kBadChunk, "Document must be an object"));
  const json::object& doc = doc_value->get_object();
  auto num = jsonapp::IntFieldFromDoc(0, "CurrentChunkNum", doc);
  auto token = jsonapp::StrFieldFromDoc(0, "FileToken", doc);
  auto data = jsonapp::MapFieldFromDoc(0, "Data", doc);
  if (num.err || token.err || data.err || token.value.empty())
    co_return OiReply(call, ErrorObject(kBadChunk, "chunk document incomplete"));
  auto bytes = jsonapp::Base64Decode(text_of(*data.value, "="));
  if (bytes.err) co_return OiReply(call, ErrorObject(kBadChunk, bytes.err->Text()));
  const std::string key = lower(token.value);
  {
    std::lock_guard lock(mu_);
    std::int64_t& next = next_chunk_[key];
    if (num.value != 1 && num.value != next)
      co_return OiReply(call,
                        ErrorObject(kOutOfOrder, "chunk out of order", std::to_string(num.value)));
    next = num.value + 1;
  }
  auto write = cloud::tasks::RunBlocking(
      [file = PathOf(key), first = num.value == 1, b = std::move(bytes.value)] {
        return store_bytes(file, first, b);
      });
  bool stored = co_await std::move(write);
  if (!stored) co_return OiReply(call, ErrorObject(kDiskFailed, "chunk not stored"));
  // A page that wants to watch an upload's progress slowly (the browser tests)
  // asks for it in the "o" members its upload repeats with every chunk.
  if (const int ms = DelayMs(call.o, "chunk_delay_ms", 0); ms > 0) co_await Pause(ms);
  co_return OiReply(call, table_doc({{"CurrentChunkNum", num.value}}));
}

// Nothing is really queued: the record key itself, lower-cased, is the file token, and the call
// only checks that its file exists.
Task<json::object> FileStore::QueueDownload(const DocCall& call) {
  std::string token = lower(text_of(call.params, "RecordPK"));
  if (token.empty()) co_return OiReply(call, ErrorObject(kNoToken, "RecordPK is required"));
  // With the error_code overload a failed check does not throw but yields false, and is answered
  // like a missing file.
  auto probe = cloud::tasks::RunBlocking([file = PathOf(token)] {
    std::error_code ec;
    return fs::is_regular_file(file, ec);
  });
  if (!co_await std::move(probe))
    co_return OiReply(call, ErrorObject(kNoFile, "no file for this record", token));
  co_return OiReply(call, table_doc({{"FileToken", json::value(token)}}));
}

// Keeps no state between calls, so chunks may be fetched in any order or repeatedly. A number
// outside the file still succeeds, with TotalChunks and empty data.
Task<json::object> FileStore::DownloadChunk(const DocCall& call) {
  std::string token = text_of(call.params, "FileToken");
  const json::value* num = call.params.if_contains("ChunkNumber");
  if (token.empty() || num == nullptr || !num->is_number())
    co_return OiReply(call, ErrorObject(kBadChunk, "FileToken and ChunkNumber are required"));
  std::int64_t chunk_num = static_cast<std::int64_t>(num->to_number<double>());
  auto read = cloud::tasks::RunBlocking(
      [file = PathOf(token), chunk_num] { return read_chunk(file, chunk_num); });
  ReadChunk chunk = co_await std::move(read);
  if (!chunk.found) co_return OiReply(call, ErrorObject(kNoFile, "no such file", token));
  // Same shape as the "Data" member UploadChunk reads: the Base64 text sits under "=".
  json::object data{{"T>", "Byte[]"}, {"=", jsonapp::Base64Encode(chunk.bytes)}};
  co_return OiReply(call, table_doc({{"TotalChunks", chunk.total}, {"Data", std::move(data)}}));
}

// Each handler shares ownership of the store, so a temporary folder is removed only once the last
// handler holding it is gone.
void AddFileDocs(DocTable& table, std::shared_ptr<FileStore> store) {
  table.Add("FILE_Upload_Chunk", [store](const DocCall& c) { return store->UploadChunk(c); });
  table.Add("Queue_File_Download", [store](const DocCall& c) { return store->QueueDownload(c); });
  table.Add("FILE_Download_Chunk", [store](const DocCall& c) { return store->DownloadChunk(c); });
}

}  // namespace demo
