#include "jsonapp/message_docs.h"

#include <chrono>
#include <mutex>
#include <random>

#include "cloud/logwriter/log.h"
#include "ezjson/json_text.h"
#include "jsonapp/sess_helpers.h"

namespace jsonapp {
namespace {

namespace logw = cloud::logwriter;

// The process-wide key generator `berand`: seeded once from the clock in
// nanoseconds; page queue and report tasks draw from it at the same time,
// hence the lock.
struct KeyGenerator {
  std::mutex mu;
  std::mt19937_64 berand{
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count())};
};

KeyGenerator& Keys() {
  static KeyGenerator gen;
  return gen;
}
// Seeds the generator when the application starts, not at its first key.
[[maybe_unused]] const bool seeded_at_start = (Keys(), true);

constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kLettersDigits = "abcdefghijklmnopqrstuvwxyz0123456789";

}  // namespace

SplitResult Split_oi(const json::object& msg) {
  // Only "o" is copied: the results are the same as from a copy of the
  // whole message, and the other members are never looked at.
  const json::value* o_val = msg.if_contains("o");
  if (o_val == nullptr || !o_val->is_object()) return {};
  json::object o = Deep_copy(o_val->get_object());
  json::value* i_val = o.if_contains("i");
  if (i_val == nullptr || !i_val->is_object()) return {};
  json::object i = std::move(i_val->get_object());
  o.erase("i");
  return {std::move(o), std::move(i)};
}

json::object Combine_oi(json::object o, json::object i) {
  o["i"] = std::move(i);
  return json::object{{"o", std::move(o)}};
}

json::object Deep_copy(const json::object& obj) {
  // The copy a text round trip gives, without the text: every call makes
  // several of these.
  std::optional<json::object> copy = ezjson::ReadBackCopy(obj);
  return copy ? std::move(*copy) : json::object{};
}

std::string j_path_str(const json::object& obj, const std::vector<std::string>& names) {
  if (names.empty()) {
    logw::Debug().Println("j_path_str", "empty path", "rbcistc2dl");
    return "";
  }
  const json::object* cur = &obj;
  for (std::size_t k = 0; k + 1 < names.size(); ++k) {
    const json::value* member = cur->if_contains(names[k]);
    if (member == nullptr || !member->is_object()) {
      logw::Debug().Println("j_path_str", names[k] + " is not an object", "rbcistc2dl");
      return "";
    }
    cur = &member->get_object();
  }
  return j_str(*cur, names.back());
}

std::string make_key(int length) {
  if (length <= 0) {
    logw::Std().Println("make_key err ",
                        "key length must be positive, got " + std::to_string(length), "nu2w3kbgs6");
    return "";
  }
  std::string key(static_cast<std::size_t>(length), ' ');
  std::uniform_int_distribution<std::size_t> first(0, kLetters.size() - 1);
  std::uniform_int_distribution<std::size_t> rest(0, kLettersDigits.size() - 1);
  KeyGenerator& gen = Keys();
  std::lock_guard lock(gen.mu);
  key[0] = kLetters[first(gen.berand)];
  for (std::size_t k = 1; k < key.size(); ++k) key[k] = kLettersDigits[rest(gen.berand)];
  return key;
}

}  // namespace jsonapp
