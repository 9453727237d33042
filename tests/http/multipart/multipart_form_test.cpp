// The streaming multipart reader: boundaries from the content type, parts and
// their bytes whatever the slicing of the body, and the broken forms.
#include "http/multipart_form.h"

#include <gtest/gtest.h>

#include "http/multipart/form_collect.h"
#include "http/multipart/scripted_body.h"

namespace velkhttp::multipart {
namespace {

using files_test::CollectForm;
using files_test::ScriptedBody;

// Tests multipart reading at three levels: BoundaryFromContentType on header values, FormParser
// driven by CollectForm over bodies cut into slices, and MultipartReader pulling from a
// ScriptedBody. Most bodies are joined from part() and close_form(), which share the boundary kB,
// so leaving out close_form() makes a form that never ends. The parser tests compare the collected
// parts or the error. The reader tests depend on call order, since NextPart, Read and ReadAll move
// one shared position through the body.
constexpr const char* kB = "XyZ-b0und";

// The closing CRLF belongs to the delimiter that follows, not to the data. That lets parts and
// close_form() be joined directly, and "abc" is read back as three bytes.
std::string part(const std::string& disposition, const std::string& data) {
  return std::string("--") + kB + "\r\nContent-Disposition: " + disposition + "\r\n\r\n" + data +
         "\r\n";
}
std::string close_form() { return std::string("--") + kB + "--\r\n"; }

TEST(Boundary, FromContentType) {
  struct Case {
    const char* type;
    const char* boundary;  // null: refused
  };
  // The media type and the parameter name match in any case. A quoted value may hold a space
  // inside but not at its end, and an empty value or one with a line break is refused.
  const Case cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data; charset=utf-8; BOUNDARY=\"a b'c\"", "a b'c"},
      {"multipart/form-data;boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW",
       "----WebKitFormBoundary7MA4YWxkTrZu0gW"},
      {"multipart/form-data", nullptr},
      {"multipart/mixed; boundary=abc", nullptr},
      {"application/json", nullptr},
      {"", nullptr},
      {"multipart/form-data; boundary=\"\"", nullptr},
      {"multipart/form-data; boundary=\"ends in space \"", nullptr},
      {"multipart/form-data; boundary=\"a\r\nb\"", nullptr},
  };
  for (const Case& c : cases) {
    auto got = BoundaryFromContentType(c.type);
    if (c.boundary) {
      EXPECT_EQ(got.value, c.boundary) << c.type;
    } else {
      EXPECT_TRUE(got.err) << c.type;
    }
  }
  EXPECT_EQ(BoundaryFromContentType("text/plain").err->Text(),
            "request Content-Type isn't multipart/form-data");
  EXPECT_EQ(BoundaryFromContentType("multipart/form-data; x=1").err->Text(),
            "no multipart boundary param in Content-Type");
  // MIME allows a boundary of at most 70 characters, so 71 is the first length to be refused.
  EXPECT_TRUE(BoundaryFromContentType("multipart/form-data; boundary=" + std::string(71, 'a')).err);
}

// Data that looks almost like a delimiter stays data.
const std::string kTricky =
    std::string("a\r\n--XyZ-b0un\r\n--XyZ-b0undX\r\r\n-") + kB + "\r\n\r\n--";

// A delimiter can be split at any byte between two slices, so each pairing of slice size and data
// limit must yield the same three parts, with preamble and epilogue left out. The second part
// carries the near misses: a boundary one letter short, one with a letter too many and one behind
// a single dash. Its file name also checks that backslash escapes are undone.
TEST(FormParser, SameResultForEverySlicing) {
  std::string body = "preamble\r\n" + part(R"(form-data; name="file_data")", R"({"o":{}})") +
                     part(R"(form-data; name="f"; filename="dir\\x \"q\".bin")", kTricky) +
                     part(R"(form-data; name="empty")", "") + close_form() + "epilogue";
  // Sizes 1 to 40 are all tried, then every 17th: 57, 74 and so on up to the body's length.
  for (std::size_t slice = 1; slice <= body.size(); slice += (slice < 40 ? 1 : 17)) {
    // The limit applies to one Next call: 1 hands data out byte by byte, while 1000 is more than
    // any part here holds.
    for (std::size_t max : {std::size_t{1}, std::size_t{3}, std::size_t{1000}}) {
      auto form = CollectForm(
          kB, body, [&](std::size_t) { return slice; }, [&](std::size_t) { return max; });
      SCOPED_TRACE("slice " + std::to_string(slice) + " max " + std::to_string(max));
      ASSERT_TRUE(form.done) << form.error;
      ASSERT_EQ(form.parts.size(), 3u);
      EXPECT_EQ(form.parts[0].form_name, "file_data");
      EXPECT_EQ(form.parts[0].data, R"({"o":{}})");
      EXPECT_FALSE(form.parts[0].file_name);
      EXPECT_EQ(form.parts[1].file_name, R"(dir\x "q".bin)");
      EXPECT_EQ(form.parts[1].data, kTricky);
      EXPECT_EQ(form.parts[2].data, "");
    }
  }
}

TEST(FormParser, HeadersOfParts) {
  struct Case {
    const char* disposition;
    const char* form_name;
    const char* file_name;  // null: none
  };
  // Only form-data supplies a form name, so the attachment keeps its file name but has an empty
  // form name. An empty filename counts as none. Semicolons inside quotes are part of the value,
  // which makes "a; filename=x" one name, and an unterminated quote leaves the name empty.
  const Case cases[] = {
      {R"(form-data; name="a"; filename="x.txt")", "a", "x.txt"},
      {R"(FORM-DATA; NAME=a; FILENAME=x.txt;)", "a", "x.txt"},
      {R"(form-data; name="a"; filename="")", "a", nullptr},
      {R"(attachment; name="a"; filename="x")", "", "x"},
      {R"(form-data; name="a; filename=x")", "a; filename=x", nullptr},
      {R"(form-data; name="unterminated)", "", nullptr},
  };
  for (const Case& c : cases) {
    auto form = CollectForm(
        kB, part(c.disposition, "d") + close_form(), [](std::size_t) { return 1000; },
        [](std::size_t) { return 1000; });
    ASSERT_EQ(form.parts.size(), 1u) << c.disposition << form.error;
    EXPECT_EQ(form.parts[0].form_name, c.form_name) << c.disposition;
    EXPECT_EQ(form.parts[0].file_name.value_or("<none>"), c.file_name ? c.file_name : "<none>")
        << c.disposition;
  }
}

TEST(FormParser, PaddingFoldingAndHeaderlessParts) {
  // Four liberties in one body: blanks after the boundary, a header continued on a line that
  // starts with a space, a part with no headers, and a closing boundary with no CRLF behind it.
  std::string body = std::string("--") + kB +
                     " \t\r\nContent-Disposition: form-data;\r\n name=\"folded\"\r\n\r\nx\r\n--" +
                     kB + "\r\n\r\nno headers\r\n--" + kB + "--";
  auto form = CollectForm(
      kB, body, [](std::size_t) { return 5; }, [](std::size_t) { return 1000; });
  ASSERT_TRUE(form.done) << form.error;
  ASSERT_EQ(form.parts.size(), 2u);
  EXPECT_EQ(form.parts[0].form_name, "folded");
  EXPECT_EQ(form.parts[1].form_name, "");
  EXPECT_EQ(form.parts[1].data, "no headers");
}

TEST(FormParser, BrokenForms) {
  struct Case {
    const char* name;
    std::string body;
    const char* error;
  };
  // The header value alone is as long as the limit and no line end ever comes, so the parser has
  // to give up by size instead of waiting for the CRLF.
  const std::string big_header =
      std::string("--") + kB + "\r\nX: " + std::string(kMaxPartHeaderBytes, 'h');
  // Text without a boundary and an empty body are told apart: the first reports a failed NextPart,
  // the second an unexpected EOF.
  const Case cases[] = {
      {"body ends inside a part", part("form-data; name=a", "abc").substr(0, 60),
       "multipart: unexpected EOF"},
      {"no closing boundary", part("form-data; name=a", "abc"), "multipart: unexpected EOF"},
      {"no boundary at all", "just text", "multipart: NextPart: EOF"},
      {"empty body", "", "multipart: unexpected EOF"},
      {"header line without colon", std::string("--") + kB + "\r\nbad line\r\n\r\n",
       "malformed MIME header"},
      {"header too large", big_header, "multipart: part header too large"},
  };
  for (const Case& c : cases) {
    auto form = CollectForm(
        kB, c.body, [](std::size_t) { return 7; }, [](std::size_t) { return 100; });
    EXPECT_FALSE(form.done) << c.name;
    EXPECT_NE(form.error.find(c.error), std::string::npos) << c.name << ": " << form.error;
    // Broken input mustn't make the parser hoard either: the amount held, sampled after each Next,
    // may pass the header limit by no more than 100 bytes.
    EXPECT_LE(form.most_buffered, kMaxPartHeaderBytes + 100) << c.name;
  }
}

TEST(FormParser, LargePartIsHandedOutWithoutBeingHeld) {
  std::string data(1 << 20, 'z');
  std::string body = part("form-data; name=f; filename=a", data) + close_form();
  // The data limit is larger than a 64 KiB slice, so it never forces bytes to wait. A parser that
  // collected the 1 MiB part before handing it out would hold far more than the one slice allowed
  // below.
  auto form = CollectForm(
      kB, body, [](std::size_t) { return 64 * 1024; }, [](std::size_t) { return 204800; });
  ASSERT_TRUE(form.done);
  EXPECT_EQ(form.parts[0].data.size(), data.size());
  EXPECT_LT(form.most_buffered, 64 * 1024 + 100);
}

// ---- MultipartReader over a request body ----

Request form_request(const std::string& type) {
  Request req;
  req.headers.set("Content-Type", type);
  return req;
}

TEST(MultipartReader, PartsReadAllAndSkippedRest) {
  std::string body = part(R"(form-data; name="file_data")", "json") +
                     part(R"(form-data; name="f"; filename="x")", std::string(100000, 'q')) +
                     part(R"(form-data; name="last")", "tail") + close_form();
  ScriptedBody src = ScriptedBody::Sliced(body, 1000);
  auto reader =
      MultipartReader::Open(form_request(std::string("multipart/form-data; boundary=") + kB), src);
  ASSERT_TRUE(reader.ok());
  MultipartReader& r = *reader.value;
  auto run = [](auto task) { return cloud::tasks::RunSync(std::move(task)); };
  auto first = run(r.NextPart());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value.form_name, "file_data");
  EXPECT_EQ(run(r.ReadAll(100)).value, "json");
  auto second = run(r.NextPart());
  EXPECT_EQ(second.value.file_name, "x");
  std::vector<char> buf(10);
  // Takes 10 of the 100000 bytes and leaves the part open, so the following NextPart has 99990
  // bytes to discard before it finds "last".
  PartRead some = run(r.Read(buf));
  EXPECT_EQ(some.n, 10u);
  EXPECT_FALSE(some.end);
  auto third = run(r.NextPart());  // skips the rest of the file
  EXPECT_EQ(third.value.form_name, "last");
  // "tail" has four bytes, so a limit of 3 must fail. The failure doesn't end the reader: the next
  // call still moves on and finds the end of the form, which is reported as an error with the text
  // EOF.
  auto text = run(r.ReadAll(3));
  EXPECT_TRUE(text.err);
  auto end = run(r.NextPart());
  ASSERT_TRUE(end.err);
  EXPECT_EQ(end.err->Text(), "EOF");
}

TEST(MultipartReader, BodyReadFailureIsTheReadsCondition) {
  std::string body = part(R"(form-data; name="f"; filename="x")", std::string(5000, 'q'));
  // The source fails after 3000 bytes. Part of those are the delimiter and headers, so the data
  // read must come to less than 3000.
  ScriptedBody src({body.substr(0, 3000)}, "connection reset by peer");
  MultipartReader r(kB, src);
  ASSERT_TRUE(cloud::tasks::RunSync(r.NextPart()).ok());
  std::vector<char> buf(100000);
  PartRead got;
  std::size_t total = 0;
  do {
    got = cloud::tasks::RunSync(r.Read(buf));
    // The count is added before error and end are looked at, so bytes arriving together with
    // either are included.
    total += got.n;
  } while (!got.error && !got.end);
  EXPECT_EQ(got.Condition(), "connection reset by peer");
  EXPECT_LT(total, 3000u);
  // The failure sticks: a later NextPart reports the same text instead of a plain end of form.
  EXPECT_EQ(cloud::tasks::RunSync(r.NextPart()).err->Text(), "connection reset by peer");
}

TEST(MultipartReader, OpenRefusesOtherBodies) {
  ScriptedBody src({});
  // A default Request has no Content-Type at all and gets the same error as one of another type.
  EXPECT_EQ(MultipartReader::Open(Request{}, src).err->Text(),
            "request Content-Type isn't multipart/form-data");
  EXPECT_TRUE(MultipartReader::Open(form_request("multipart/form-data"), src).err);
}

}  // namespace
}  // namespace velkhttp::multipart
