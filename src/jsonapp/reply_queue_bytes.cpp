// The measure of the page queues' bounds: what a command costs held in
// memory, its values, members and texts (the allocator's overhead aside).
#include <boost/json/value.hpp>

#include <vector>

#include "jsonapp/reply_queue.h"

namespace jsonapp {

// Walked with a stack of its own: a command may be nested a thousand deep.
std::size_t CmdBytes(const json::object& cmd) {
  std::size_t bytes = sizeof(json::value);
  std::vector<const json::value*> todo;
  auto add_object = [&](const json::object& o) {
    for (const auto& member : o) {
      bytes += sizeof(json::key_value_pair) + member.key().size();
      todo.push_back(&member.value());
    }
  };
  add_object(cmd);
  while (!todo.empty()) {
    const json::value* v = todo.back();
    todo.pop_back();
    if (const auto* s = v->if_string()) {
      bytes += s->size();
    } else if (const auto* a = v->if_array()) {
      for (const auto& item : *a) {
        bytes += sizeof(json::value);
        todo.push_back(&item);
      }
    } else if (const auto* o = v->if_object()) {
      add_object(*o);
    }
  }
  return bytes;
}

}  // namespace jsonapp
