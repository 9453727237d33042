#include "jsonapp/file_doc.h"

#include <array>
#include <charconv>
#include <cmath>
#include <exception>

#include "cloud/logwriter/log.h"
#include "ezjson/decimal.h"
#include "ezjson/ezjson.h"
#include "ezjson/json_text.h"
#include "jsonapp/base64.h"

namespace jsonapp {
namespace {

using cloud::errs::Error;
using cloud::errs::Fail;
using cloud::errs::Ok;
using cloud::logwriter::Std;

// Numbers this large print in exponent form (1e+06) as their natural text.
constexpr double kPlainIntegerLimit = 1e6;

// A failure caught inside a reader: logged with the reader's label, and an
// error whose text is the description and the id.
template <class T>
Result<T> caught(const char* label, const std::string& description, const char* id, T fallback) {
  // The id goes both to the log and to the end of the error text, so a message seen by a caller
  // can be matched with its log entry.
  Std().Println(label, description, id);
  return Fail<T>(description + " " + id, std::move(fallback));
}

std::string index_failure(std::int64_t index, std::size_t length) {
  return "index out of range [" + std::to_string(index) + "] with length " + std::to_string(length);
}

// The natural text form of a cell, as a decimal parser sees it.
std::string natural_text(const json::value& v) {
  // Only doubles are subject to kPlainIntegerLimit. The double 250000.0 gives "250000" and parses
  // as an integer, while 1234567.0 gives "1.234567e+06" and is refused by parse_decimal; the same
  // number held as int64 prints in full and passes.
  switch (v.kind()) {
    case json::kind::string:
      return std::string(v.get_string());
    case json::kind::int64:
      return std::to_string(v.get_int64());
    case json::kind::uint64:
      return std::to_string(v.get_uint64());
    case json::kind::double_: {
      double d = v.get_double();
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < kPlainIntegerLimit)
        return std::to_string(static_cast<std::int64_t>(d));
      std::array<char, 64> buf{};
      auto r = std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::general);
      return std::string(buf.data(), r.ptr);
    }
    case json::kind::bool_:
      return v.get_bool() ? "true" : "false";
    // This text has no digits, so IntFieldFromDoc reports a null cell as a syntax error instead of
    // reading it as 0.
    case json::kind::null:
      return "<nil>";
    default: {
      auto text = ezjson::Write(v);
      return text.ok() ? text.value : "?";
    }
  }
}

json::object column(const char* name, const char* description, const char* data_type) {
  return json::object{
      {"T>", "jColumnInfo"},   {"columnName", name},    {"columnDescription", description},
      {"dataType", data_type}, {"isPrimaryKey", false}, {"columnSortDirection", 0},
      {"maxLength", -1},       {"editable", true},      {"displayable", true},
      {"required", false},     {"PasswordField", false}};
}

}  // namespace

// ---- Cell readers ----

Result<std::int64_t> ColNumFromDoc(std::string_view col_name, const json::object& doc) {
  // The scan stops at the first match, so a malformed entry is an error only when it comes before
  // the wanted column.
  ezjson::ArrayLookup cols = ezjson::KnownArray(doc, "Columns");
  if (cols.err) return Fail<std::int64_t>(cols.err->Text(), -1);
  std::int64_t pos = 0;
  for (const json::value& entry : *cols.value) {
    if (!entry.is_object()) return Fail<std::int64_t>("invalid column object", -1);
    ezjson::StringLookup name = ezjson::KnownString(entry.get_object(), "columnName");
    if (name.err) return Fail<std::int64_t>(name.err->Text(), -1);
    if (name.value == col_name) return Ok(pos);
    ++pos;
  }
  return Fail<std::int64_t>("Not Found", -1);
}

Result<const json::array*> getRowFromDoc(std::int64_t row_num, const json::object& doc) {
  const json::array* empty = &ezjson::EmptyArray();
  try {
    ezjson::ArrayLookup rows = ezjson::KnownArray(doc, "Rows");
    if (rows.err) return Fail<const json::array*>(rows.err->Text(), empty);
    if (row_num < 0 || static_cast<std::uint64_t>(row_num) >= rows.value->size())
      return caught("GetRowFromDoc", index_failure(row_num, rows.value->size()), "l42pxrbexv",
                    empty);
    const json::value& row = (*rows.value)[static_cast<std::size_t>(row_num)];
    if (!row.is_array()) return Fail<const json::array*>("A row must be an array", empty);
    return Ok(&row.get_array());
  } catch (const std::exception& e) {
    return caught("GetRowFromDoc", e.what(), "l42pxrbexv", empty);
  }
}

Result<const json::value*> IfaceFromDoc(std::int64_t row_num, std::string_view col_name,
                                        const json::object& doc) {
  const json::value* none = nullptr;
  try {
    // The column is looked up before the row, so a wrong column name is what gets reported when
    // both are wrong.
    Result<std::int64_t> col = ColNumFromDoc(col_name, doc);
    if (col.err) return Fail<const json::value*>(col.err->Text(), none);
    Result<const json::array*> row = getRowFromDoc(row_num, doc);
    if (row.err) return Fail<const json::value*>(row.err->Text(), none);
    // A row may hold fewer cells than "Columns" has entries. With four columns and a row of two
    // cells, asking for the third column gives index 2 with length 2 and is refused.
    if (static_cast<std::uint64_t>(col.value) >= row.value->size())
      return caught("IfaceFromDoc", index_failure(col.value, row.value->size()), "bk7pcjlgoo",
                    none);
    return Ok(&(*row.value)[static_cast<std::size_t>(col.value)]);
  } catch (const std::exception& e) {
    return caught("IfaceFromDoc", e.what(), "bk7pcjlgoo", none);
  }
}

Result<std::string> StrFieldFromDoc(std::int64_t row_num, std::string_view col_name,
                                    const json::object& doc) {
  try {
    Result<const json::value*> cell = IfaceFromDoc(row_num, col_name, doc);
    if (cell.err) return Fail<std::string>(cell.err->Text());
    if (!cell.value->is_string()) return Fail<std::string>("value is not a string.");
    return Ok(std::string(cell.value->get_string()));
  } catch (const std::exception& e) {
    return caught("StrFieldFromDoc", e.what(), "eoeo0gswdv", std::string());
  }
}

Result<const json::object*> MapFieldFromDoc(std::int64_t row_num, std::string_view col_name,
                                            const json::object& doc) {
  const json::object* empty = &ezjson::EmptyObject();
  try {
    Result<const json::value*> cell = IfaceFromDoc(row_num, col_name, doc);
    if (cell.err) return Fail<const json::object*>(cell.err->Text(), empty);
    if (!cell.value->is_object()) return Fail<const json::object*>("value is not a map.", empty);
    return Ok(&cell.value->get_object());
  } catch (const std::exception& e) {
    return caught("MapFieldFromDoc", e.what(), "wzp0teu140", empty);
  }
}

Result<std::int64_t> IntFieldFromDoc(std::int64_t row_num, std::string_view col_name,
                                     const json::object& doc) {
  try {
    Result<const json::value*> cell = IfaceFromDoc(row_num, col_name, doc);
    if (cell.err) return Fail<std::int64_t>(cell.err->Text());
    return ezjson::ParseDecimal(natural_text(*cell.value));
  } catch (const std::exception& e) {
    return caught("IntFieldFromDoc", e.what(), "njr2wwhh9e", std::int64_t{0});
  }
}

// ---- Upload chunk documents ----

json::object mk_byte_data(std::string_view bytes, std::size_t data_len) {
  // substr cuts the view to the filled part, so the unused tail of a fixed-size buffer does not
  // reach the document; a data_len beyond the end takes what there is. getAttachmentChunk reads
  // the same "=" member from a downloaded chunk.
  return json::object{{"T>", "Byte[]"}, {"=", Base64Encode(bytes.substr(0, data_len))}};
}

json::array mk_cols() {
  return json::array{column("CurrentChunkNum", "Current Chunk", "Integer"),
                     column("TotalChunks", "Total Chunks", "Integer"),
                     column("Data", "Data", "Binary"), column("FileToken", "File Token", "String")};
}

json::array mk_rows(std::int64_t chunk_num, std::int64_t total_chunks, std::string_view data,
                    std::size_t data_len, std::string_view file_token) {
  // The cells are matched with mk_cols by position alone. A column added or moved there needs the
  // same change here, or the readers by name pick the wrong cell.
  json::array row{chunk_num, total_chunks, mk_byte_data(data, data_len), file_token};
  return json::array{std::move(row)};
}

json::object file_chunk_doc(std::int64_t chunk_num, std::int64_t total_chunks,
                            std::string_view data, std::size_t data_len,
                            std::string_view file_token) {
  return json::object{{"T>", "jDocument"},
                      {"currentPage", 1},
                      {"totalPages", 1},
                      {"totalRecords", 1},
                      {"Complete", true},
                      {"Success", true},
                      {"Columns", mk_cols()},
                      {"Rows", mk_rows(chunk_num, total_chunks, data, data_len, file_token)}};
}

json::object Chunk_param_list(std::string_view sess_id, std::int64_t chunk_num,
                              std::int64_t total_chunks, std::string_view data,
                              std::size_t data_len, std::string_view file_token) {
  json::object params{
      {"sessionToken", sess_id},
      {"requestedDocumentID", "FILE_Upload_Chunk"},
      {"Document", file_chunk_doc(chunk_num, total_chunks, data, data_len, file_token)}};
  return json::object{{"T>", "jParameterList"}, {"params", std::move(params)}};
}

// ---- Chunk buffer ----

Task<FilledBuff> Fill_buff(velkhttp::multipart::PartStream& part, std::size_t buff_fixed_size) {
  FilledBuff out;
  out.buff.resize(buff_fixed_size);
  while (out.actual_size < buff_fixed_size) {
    std::span<char> rest(out.buff.data() + out.actual_size, buff_fixed_size - out.actual_size);
    out.last = co_await part.Read(rest);
    out.actual_size += out.last.n;
    if (out.last.end || out.last.error) break;
  }
  co_return out;
}

}  // namespace jsonapp
