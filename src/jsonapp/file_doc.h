// Table documents of the business tier: cell readers by row number and column
// name, the builders of an upload chunk's parameter list, Fill_buff (one
// fixed-size chunk from a streamed upload part), and a strict base64 codec.
// Plain functions without state; Fill_buff is a coroutine on the caller's
// executor.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/errs/errs.h"
#include "cloud/tasks/tasks.h"
#include "http/multipart_form.h"

namespace jsonapp {

namespace json = boost::json;
using cloud::errs::Result;
using cloud::tasks::Task;

// Bytes per upload chunk.
inline constexpr std::size_t kUploadChunkBytes = 204800;

// ---- Cell readers. Errors are values; an index outside "Rows" or a row is
// logged with the reader's label and id and ends the error text (" <id>"). ----

// Position of the first column named exactly `col_name`; -1 on error.
Result<std::int64_t> ColNumFromDoc(std::string_view col_name, const json::object& doc);
// Row `row_num` (from 0); points into `doc`, or at an empty row on error.
Result<const json::array*> getRowFromDoc(std::int64_t row_num, const json::object& doc);
// The cell; points into `doc`, null on error.
Result<const json::value*> IfaceFromDoc(std::int64_t row_num, std::string_view col_name,
                                        const json::object& doc);
Result<std::string> StrFieldFromDoc(std::int64_t row_num, std::string_view col_name,
                                    const json::object& doc);
// Points into `doc`, or at an empty object on error.
Result<const json::object*> MapFieldFromDoc(std::int64_t row_num, std::string_view col_name,
                                            const json::object& doc);
// A decimal text or an integral number below one million in magnitude
// (the natural text form of larger numbers is an exponent form); 0 on error.
Result<std::int64_t> IntFieldFromDoc(std::int64_t row_num, std::string_view col_name,
                                     const json::object& doc);

// ---- Upload chunk documents. `data_len` leading bytes of `data` are used. ----

json::object mk_byte_data(std::string_view bytes, std::size_t data_len);
json::array mk_cols();
json::array mk_rows(std::int64_t chunk_num, std::int64_t total_chunks, std::string_view data,
                    std::size_t data_len, std::string_view file_token);
json::object file_chunk_doc(std::int64_t chunk_num, std::int64_t total_chunks,
                            std::string_view data, std::size_t data_len,
                            std::string_view file_token);
// The "FILE_Upload_Chunk" parameter list.
json::object Chunk_param_list(std::string_view sess_id, std::int64_t chunk_num,
                              std::int64_t total_chunks, std::string_view data,
                              std::size_t data_len, std::string_view file_token);

// ---- Chunk buffer ----

struct FilledBuff {
  std::vector<char> buff;  // always buff_fixed_size long
  std::size_t actual_size = 0;
  velkhttp::multipart::PartRead last;  // the last read's condition (its n is not the fill)
  bool Ended() const { return last.end && !last.error; }
  bool Failed() const { return last.error.has_value(); }
};
// Reads from the part until the buffer is full, the part ends or a read fails.
Task<FilledBuff> Fill_buff(velkhttp::multipart::PartStream& part, std::size_t buff_fixed_size);

}  // namespace jsonapp
