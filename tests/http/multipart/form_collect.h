// Drives the multipart FormParser over a whole body fed in slices and
// collects what it found, for tests and the fuzz target.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "http/multipart_form.h"

namespace files_test {

struct CollectedPart {
  std::string form_name;
  std::optional<std::string> file_name;
  std::string data;
};
struct CollectedForm {
  std::vector<CollectedPart> parts;
  bool done = false;  // the closing boundary was read
  std::string error;  // set when the parser failed
  std::size_t most_buffered = 0;
};

// `slice(i)` gives the size of the i-th input slice, `max_data(i)` the data
// limit of the i-th Next call (both at least 1 are used).
inline CollectedForm CollectForm(const std::string& boundary, std::string_view body,
                                 const std::function<std::size_t(std::size_t)>& slice,
                                 const std::function<std::size_t(std::size_t)>& max_data) {
  using Event = velkhttp::multipart::FormParser::Event;
  velkhttp::multipart::FormParser parser(boundary);
  CollectedForm out;
  std::size_t fed = 0, slices = 0, calls = 0;
  for (;;) {
    Event ev = parser.Next(max_data(calls++));
    out.most_buffered = std::max(out.most_buffered, parser.Buffered());
    switch (ev) {
      case Event::kNeedInput: {
        if (fed == body.size()) {
          parser.EndInput();
          break;
        }
        std::size_t n = std::min(std::max<std::size_t>(slice(slices++), 1), body.size() - fed);
        parser.Feed(body.substr(fed, n));
        fed += n;
        break;
      }
      case Event::kPart:
        out.parts.push_back({parser.header().form_name, parser.header().file_name, ""});
        break;
      case Event::kData:
        if (out.parts.empty()) {
          out.error = "data outside a part";
          return out;
        }
        out.parts.back().data += parser.data();
        break;
      case Event::kPartEnd:
        break;
      case Event::kDone:
        out.done = true;
        return out;
      case Event::kError:
        out.error = parser.error();
        if (out.error.empty()) out.error = "error without text";
        return out;
    }
  }
}

}  // namespace files_test
