// The demo business tier's file store: "FILE_Upload_Chunk" collects the
// chunks of a file by its file token, "Queue_File_Download" gives the file
// token of a record key (the key is the token the file was uploaded under),
// and "FILE_Download_Chunk" hands the file out in chunks with "TotalChunks"
// and "Data". Tokens are compared without case, as download paths arrive
// lower-cased. A chunk whose "o" carries a number "chunk_delay_ms" is
// answered that much later (at most kMaxSlowMs). Files lie in a folder of the store's own; disk
// work runs on cloud::tasks::BlockingExecutor(). Failures are error objects in "i".
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "demo/demo_docs.h"

namespace demo {

// Bytes per download chunk.
inline constexpr std::int64_t kDownloadChunkBytes = 204800;

class FileStore {
 public:
  // A fresh folder below the system's temporary folder, removed with the store.
  static std::shared_ptr<FileStore> InTempFolder();
  // `folder` must exist; with `owned` it is removed with the store.
  FileStore(std::filesystem::path folder, bool owned);
  ~FileStore();
  FileStore(const FileStore&) = delete;
  FileStore& operator=(const FileStore&) = delete;

  Task<json::object> UploadChunk(const DocCall& call);
  Task<json::object> QueueDownload(const DocCall& call);
  Task<json::object> DownloadChunk(const DocCall& call);

  // Where the file of a token lies (it may not exist).
  std::filesystem::path PathOf(const std::string& token) const;

 private:
  const std::filesystem::path folder_;
  const bool owned_;
  std::mutex mu_;
  std::map<std::string, std::int64_t> next_chunk_;  // by lower-cased token
};

// Registers the three file documents over `store`.
void AddFileDocs(DocTable& table, std::shared_ptr<FileStore> store);

}  // namespace demo
