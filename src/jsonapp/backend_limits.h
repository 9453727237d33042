// How large an answer of each back-end exchange may be. An answer is held
// whole in memory and then parsed into a document several times its size,
// so a back-end that goes wrong (or one that is not ours at the configured
// address) must not be able to exhaust the service's memory. A longer answer
// fails like a broken exchange, with that exchange's usual error.
#pragma once

#include <cstddef>

namespace jsonapp {

// A state server answer: one session's state object for one page. Pages keep
// a few kilobytes there; 16 MiB leaves room for unusually rich states.
inline constexpr std::size_t kStateAnswerLimit = std::size_t{16} << 20;

// A business-tier document answer ("doc_request"): records, lists and report
// results. 64 MiB is far beyond any page's needs, and parsing it still stays
// within a few hundred MiB.
inline constexpr std::size_t kDocumentAnswerLimit = std::size_t{64} << 20;

// A file chunk answer (download, upload, report files): one chunk, base64
// encoded, with its parameters. The business tier chooses the chunk size;
// 32 MiB allows chunks of up to 24 MiB, and a chunk is one of the few things
// the service holds per transfer.
inline constexpr std::size_t kFileChunkAnswerLimit = std::size_t{32} << 20;

}  // namespace jsonapp
