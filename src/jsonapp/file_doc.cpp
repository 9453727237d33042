#include "jsonapp/file_doc.h"

#include <array>
#include <charconv>
#include <cmath>
#include <exception>

#include "cloud/logwriter/log.h"
#include "ezjson/decimal.h"
#include "ezjson/ezjson.h"
#include "ezjson/json_text.h"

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
  Std().Println(label, description, id);
  return Fail<T>(description + " " + id, std::move(fallback));
}

std::string index_failure(std::int64_t index, std::size_t length) {
  return "index out of range [" + std::to_string(index) + "] with length " + std::to_string(length);
}

// The natural text form of a cell, as a decimal parser sees it.
std::string natural_text(const json::value& v) {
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

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> MakeDecodeTable() {
  std::array<std::int8_t, 256> t{};
  for (auto& x : t) x = -1;
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr std::array<std::int8_t, 256> kDecode = MakeDecodeTable();

Result<std::string> bad_base64(const char* what, std::size_t at) {
  return Fail<std::string>(std::string("illegal base64 data at input byte ") + std::to_string(at) +
                           " (" + what + ")");
}

}  // namespace

// ---- Cell readers ----

Result<std::int64_t> ColNumFromDoc(std::string_view col_name, const json::object& doc) {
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
    Result<std::int64_t> col = ColNumFromDoc(col_name, doc);
    if (col.err) return Fail<const json::value*>(col.err->Text(), none);
    Result<const json::array*> row = getRowFromDoc(row_num, doc);
    if (row.err) return Fail<const json::value*>(row.err->Text(), none);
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
  return json::object{{"T>", "Byte[]"}, {"=", Base64Encode(bytes.substr(0, data_len))}};
}

json::array mk_cols() {
  return json::array{column("CurrentChunkNum", "Current Chunk", "Integer"),
                     column("TotalChunks", "Total Chunks", "Integer"),
                     column("Data", "Data", "Binary"), column("FileToken", "File Token", "String")};
}

json::array mk_rows(std::int64_t chunk_num, std::int64_t total_chunks, std::string_view data,
                    std::size_t data_len, std::string_view file_token) {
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

// ---- Base64 ----

std::string Base64Encode(std::string_view bytes) {
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t full = bytes.size() / 3 * 3;
  char* o = out.data();
  for (std::size_t i = 0; i < full; i += 3) {
    std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
    o += 4;
  }
  std::size_t left = bytes.size() - full;
  if (left > 0) {
    std::uint32_t v = std::uint32_t{in[full]} << 16;
    if (left == 2) v |= std::uint32_t{in[full + 1]} << 8;
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    if (left == 2) o[2] = kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return bad_base64("length not a multiple of 4", text.size());
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=')
    pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.resize(text.size() / 4 * 3 - pad);
  char* o = out.data();
  std::size_t body = text.size() - pad;
  std::size_t full = body / 4 * 4;
  for (std::size_t i = 0; i < full; i += 4) {
    std::int32_t a = kDecode[static_cast<unsigned char>(text[i])];
    std::int32_t b = kDecode[static_cast<unsigned char>(text[i + 1])];
    std::int32_t c = kDecode[static_cast<unsigned char>(text[i + 2])];
    std::int32_t d = kDecode[static_cast<unsigned char>(text[i + 3])];
    if ((a | b | c | d) < 0) {
      std::size_t at = i;
      while (kDecode[static_cast<unsigned char>(text[at])] >= 0) ++at;
      return bad_base64("not in the alphabet", at);
    }
    std::uint32_t v = (static_cast<std::uint32_t>(a) << 18) |
                      (static_cast<std::uint32_t>(b) << 12) | (static_cast<std::uint32_t>(c) << 6) |
                      static_cast<std::uint32_t>(d);
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>((v >> 8) & 0xFF);
    o[2] = static_cast<char>(v & 0xFF);
    o += 3;
  }
  if (pad > 0) {
    std::size_t i = full;  // the last quantum: 2 or 3 symbols, then the padding
    std::size_t symbols = 4 - pad;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < symbols; ++k) {
      std::int32_t x = kDecode[static_cast<unsigned char>(text[i + k])];
      if (x < 0) return bad_base64("not in the alphabet", i + k);
      v |= static_cast<std::uint32_t>(x) << (18 - 6 * k);
    }
    std::uint32_t unused = pad == 2 ? (v & 0xFFFF) : (v & 0xFF);
    if (unused != 0) return bad_base64("non-zero padding bits", i + symbols - 1);
    o[0] = static_cast<char>(v >> 16);
    if (pad == 1) o[1] = static_cast<char>((v >> 8) & 0xFF);
  }
  return Ok(std::move(out));
}

}  // namespace jsonapp
