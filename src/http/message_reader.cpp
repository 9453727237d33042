// The non-template parts of reading a message: the error of a parser that
// threw and which errors mean a malformed message.
#include "http/message_reader.h"

#include <boost/system/errc.hpp>

#include <algorithm>

#include "cloud/logwriter/log.h"
#include "cloud/logwriter/log_text.h"

namespace velkhttp::detail {

error_code ParseFailure() {
  return boost::system::errc::make_error_code(boost::system::errc::bad_message);
}

bool IsMalformed(const error_code& ec) {
  if (ec == ParseFailure()) return true;
  if (ec.category() != http::make_error_code(http::error::bad_method).category()) return false;
  // These say that the stream ended or that the caller's buffer is full.
  return ec != http::error::end_of_stream && ec != http::error::partial_message &&
         ec != http::error::need_more && ec != http::error::need_buffer;
}

void MakeRoomForBody(beast::flat_buffer& buffer, boost::optional<std::uint64_t> remaining) {
  std::size_t want = kBodyReadRoom;
  if (remaining) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *remaining));
  if (buffer.capacity() - buffer.size() < want) buffer.reserve(buffer.size() + want);
}

void LogParseFailure(const char* what) {
  cloud::logwriter::Std().Println(
      "http: parsing a message failed:", cloud::logwriter::LogSafe(what), "v7pq2mxe4c");
}

}  // namespace velkhttp::detail
