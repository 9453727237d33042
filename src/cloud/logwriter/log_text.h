// Texts from outside the process (request paths, handler names, file names,
// ids chosen by a browser or a back-end) made safe to put on a log line.
// Plain functions, any thread; they cannot fail.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cloud::logwriter {

// An outside text on a log line keeps at most this many of its bytes: a
// 60 KB header logged on every refused request would otherwise fill the disk.
inline constexpr std::size_t kLogTextLimit = 256;
// A whole log line keeps at most this many bytes (a last guard for texts
// that reach a line without LogSafe, such as a back-end's error text).
inline constexpr std::size_t kLogLineLimit = 16384;

// The text with every control character written as an escape: line feed,
// carriage return and tab as \n, \r and \t, every other byte below 0x20 and
// DEL as \xNN, and the Unicode direction controls as \uNNNN. A log line that
// holds such a text stays one line that reads in the order it is stored, so
// a crafted name cannot forge a line of its own (or drive a terminal that
// shows the echoed log). Other bytes, backslashes included, are kept: file
// paths stay readable. A text longer than kLogTextLimit is cut (never inside
// a UTF-8 sequence) and ends in "...(N more bytes)".
std::string LogSafe(std::string_view outside_text);

// A bearer key (a page id, a report id) as a log line may show it: its first
// four bytes (made safe) and "...", enough to tell lines of one page apart
// and too little to use the key.
std::string ShortId(std::string_view id);

// The direction controls of the whole line as \uNNNN, and the line cut to
// kLogLineLimit bytes (then ending in "...(N more bytes)" and its line feed).
// Line feeds and other bytes are kept, so a traced error keeps its lines.
std::string BoundedLine(std::string line);

// The length in bytes of the UTF-8 direction control that starts `text`, or
// 0: U+061C, U+200E, U+200F, U+202A to U+202E and U+2066 to U+2069.
std::size_t DirectionControlAt(std::string_view text);

}  // namespace cloud::logwriter
