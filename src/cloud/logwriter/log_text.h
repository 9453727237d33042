// Texts from outside the process (request paths, handler names, file names,
// ids chosen by a browser or a back-end) made safe to put on a log line.
// Plain functions, any thread; they cannot fail.
#pragma once

#include <string>
#include <string_view>

namespace cloud::logwriter {

// The text with every control character written as an escape: line feed,
// carriage return and tab as \n, \r and \t, every other byte below 0x20 and
// DEL as \xNN. A log line that holds such a text stays one line, so a
// crafted name cannot forge a line of its own (or drive a terminal that
// shows the echoed log). Other bytes, backslashes included, are kept: file
// paths stay readable.
std::string LogSafe(std::string_view outside_text);

}  // namespace cloud::logwriter
