// What a failed BOOST_ASSERT inside Beast's compiled part (beast_impl.cpp, the
// one translation unit built with BOOST_ENABLE_ASSERT_DEBUG_HANDLER) does in
// builds with assertions on: Debug, the sanitizer trees, the fuzz tree. Builds
// with NDEBUG compile no assertion.
//
// Written by hand because one assertion of Boost 1.81 is wrong and no switch
// turns a single one off: Beast's chunk parser asserts at least 5 bytes when it
// re-enters after a final chunk, but a body whose first chunk is the final one
// ("0\r\n") may come back with 4 ("0\r\n\r"). A client that sends such a body
// slowly would abort a checked build, although the code after the assertion
// handles the case (it waits for more bytes). Later Beast releases correct the
// assertion (boostorg/beast pull request 2861). Every other assertion aborts as
// assert() would.
#include <boost/assert.hpp>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

bool IsKnownWrongAssertion(std::string_view expr, std::string_view file) {
  return expr == "n >= 5" && file.ends_with("beast/http/impl/basic_parser.ipp");
}

}  // namespace

namespace boost {

void assertion_failed_msg(char const* expr, char const* msg, char const* function, char const* file,
                          long line) {
  if (IsKnownWrongAssertion(expr, file)) return;
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed%s%s\n", file, line, function, expr,
               msg ? ": " : ".", msg ? msg : "");
  std::fflush(stderr);
  std::abort();
}

void assertion_failed(char const* expr, char const* function, char const* file, long line) {
  assertion_failed_msg(expr, nullptr, function, file, line);
}

}  // namespace boost
