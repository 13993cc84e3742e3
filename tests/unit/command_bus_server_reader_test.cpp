// The request reader and response writer on plain byte buffers (no sockets).
#include <gtest/gtest.h>

#include <string>

#include "command_bus_server/http_request.h"

namespace tessaryn::command_bus {
namespace {

// Feeds `bytes` in reads of at most `chunk` bytes (and of at most what the reader asks
// for), then an end-of-stream if it still wants more.
RequestReader read_all(const std::string& bytes, size_t chunk = kReadChunk, bool eof = true) {
  // Drives one reader over a whole byte string the way a socket loop would, returning it in
  // whatever phase it reached.
  RequestReader r;
  size_t off = 0;
  // Feeding stops once the phase is neither Head nor Body (Done, Failed or the paused HeadRead),
  // so bytes left over in the string are never offered.
  while (off < bytes.size() &&
         (r.phase() == RequestReader::Phase::Head || r.phase() == RequestReader::Phase::Body)) {
    // Each read is capped by the test's chunk, by what the reader asks for and by what remains.
    // Near the end of a body the reader may ask for just 997 bytes.
    const size_t n = std::min({chunk, r.next_read_size(), bytes.size() - off});
    r.feed(std::string_view(bytes).substr(off, n));
    off += n;
  }
  // An empty feed stands for end-of-stream. In Head it fails the request, and in Body it ends it
  // with whatever body arrived.
  if (eof && (r.phase() == RequestReader::Phase::Head || r.phase() == RequestReader::Phase::Body)) {
    r.feed({});
  }
  return r;
}

// The parser upper-cases the method and lower-cases header names, keeping the last value when a
// name repeats (Dup, then dup, gives two). Blanks around names and values are trimmed, and a
// header line without a colon is dropped. In the query, an empty segment between ampersands is
// skipped and a value splits only at the first equals sign. The later flag=2 is the one that
// remains.
TEST(CommandBusReader, ParsesRequestLineQueryAndHeaders) {
  const std::string raw =
      "get /v1/commands?include_unavailable=1&&flag&b=c=d&flag=2&x= HTTP/1.1\r\n"
      "Host: 127.0.0.1\r\n"
      "  X-Tessaryn-Control-Token :   abc  \r\n"
      "no colon here\r\n"
      "Nbsp:\xC2\xA0 v \xE3\x80\x80\r\n"  // Unicode blanks are trimmed too
      "Dup: one\r\n"
      "dup: two\r\n"
      "\r\n";
  // Whole, and one byte per read (the blank line straddles reads).
  for (size_t chunk : {kReadChunk, size_t{1}}) {
    // No end-of-stream is sent, so reaching Done proves the blank line alone ends a request that
    // has no Content-Length.
    auto r = read_all(raw, chunk, false);
    ASSERT_EQ(r.phase(), RequestReader::Phase::Done) << chunk;
    const auto& req = r.request();
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.path, "/v1/commands");
    EXPECT_EQ(req.query,
              (std::map<std::string, std::string>{
                  {"include_unavailable", "1"}, {"flag", "2"}, {"b", "c=d"}, {"x", ""}}));
    EXPECT_EQ(req.headers, (std::map<std::string, std::string>{{"host", "127.0.0.1"},
                                                               {"x-tessaryn-control-token", "abc"},
                                                               {"nbsp", "v"},
                                                               {"dup", "two"}}));
    EXPECT_EQ(req.body, "");
  }
}

// Each case either names the exact error text or the path the parser must produce, with the path
// kept undecoded.
TEST(CommandBusReader, RequestLineErrorsAndOddTargets) {
  struct Case {
    std::string head;
    std::string error;  // empty: parses
    std::string path;
  };
  const Case cases[] = {
      {"\r\n\r\n", "Missing HTTP method", ""},
      {"   \r\nHost: x\r\n\r\n", "Missing HTTP method", ""},
      {"GET\r\n\r\n", "Missing HTTP target", ""},
      {"GET    /a%20b?   HTTP/1.1\r\n\r\n", "", "/a%20b"},  // runs of blanks, no decoding
      {"POST\t/x\r\n\r\n", "", "/x"},
      {"GET /caf\xff\xfe HTTP/1.1\r\n\r\n", "", "/caf\xEF\xBF\xBD\xEF\xBF\xBD"},  // lossy UTF-8
  };
  for (const auto& c : cases) {
    // Only the head is sent, without end-of-stream, so Failed here comes from the request line
    // itself, not from a closed connection.
    auto r = read_all(c.head, kReadChunk, false);
    if (c.error.empty()) {
      ASSERT_EQ(r.phase(), RequestReader::Phase::Done) << c.head;
      EXPECT_EQ(r.request().path, c.path);
    } else {
      ASSERT_EQ(r.phase(), RequestReader::Phase::Failed) << c.head;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// Cases cover a missing header (body ignored), an exact length, extra bytes, and a peer that
// closes early. They also cover unparsable lengths, which are treated as no body rather than as
// errors, and the size limit at 2097152 bytes.
TEST(CommandBusReader, BodyFollowsContentLength) {
  struct Case {
    std::string content_length;  // empty: no header
    std::string sent_body;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"", "ignored", "", ""},
      {"5", "hello", "hello", ""},
      {"5", "hello world", "hello", ""},  // longer than announced: cut
      {"10", "short", "short", ""},       // peer closed early: kept as is
      {"12abc", "{\"a\":1}", "", ""},     // unparsable: empty body
      {"-1", "x", "", ""},
      {"99999999999999999999999", "x", "", ""},  // overflows: unparsable
      {"2097152", "", "", ""},                   // at the limit: accepted (then EOF)
      {"2097153", "", "", "HTTP body too large"},
      {"3000000", "x", "", "HTTP body too large"},
  };
  for (const auto& c : cases) {
    // The Content-Length header is added only when the case gives one; the sent body follows the
    // blank line.
    std::string raw = "POST /v1/commands/execute HTTP/1.1\r\n";
    if (!c.content_length.empty()) raw += "Content-Length: " + c.content_length + "\r\n";
    raw += "\r\n" + c.sent_body;
    // With end-of-stream on, the 2097152 case has no body bytes and still ends Done with an empty
    // body.
    auto r = read_all(raw);
    if (c.error.empty()) {
      ASSERT_EQ(r.phase(), RequestReader::Phase::Done) << c.content_length;
      EXPECT_EQ(r.request().body, c.body) << c.content_length;
    } else {
      ASSERT_EQ(r.phase(), RequestReader::Phase::Failed) << c.content_length;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// After the head, 3 of 5000 body bytes are in, so 4997 remain and the reader asks for 4096. After
// 4000 more, 997 remain.
TEST(CommandBusReader, ReadSizesAndPhaseErrors) {
  RequestReader r;
  EXPECT_EQ(r.next_read_size(), 4096u);
  r.feed("POST / HTTP/1.1\r\nContent-Length: 5000\r\n\r\nabc");
  ASSERT_EQ(r.phase(), RequestReader::Phase::Body);
  EXPECT_EQ(r.next_read_size(), 4096u);
  r.feed(std::string(4000, 'x'));
  EXPECT_EQ(r.next_read_size(), 997u);  // min(4096, remaining)

  // Timeout and read-error texts depend on the phase: the same failure names headers or body
  // depending on whether the head was finished.
  RequestReader t1;
  t1.timed_out();
  EXPECT_EQ(t1.error(), "Timed out reading HTTP headers");
  RequestReader t2;
  t2.feed("GET / HTTP/1.1\r\nContent-Length: 9\r\n\r\n");
  t2.timed_out();
  EXPECT_EQ(t2.error(), "Timed out reading HTTP body");
  RequestReader e1;
  e1.read_failed("boom (os error 104)");
  EXPECT_EQ(e1.error(), "Read error: boom (os error 104)");
  RequestReader e2;
  e2.feed("GET / HTTP/1.1\r\nContent-Length: 9\r\n\r\n");
  e2.read_failed("boom");
  EXPECT_EQ(e2.error(), "Body read error: boom");
  RequestReader closed;
  closed.feed("GET / HT");
  closed.feed({});
  EXPECT_EQ(closed.error(), "Client closed connection");
}

// The request line is 16 bytes and "X: " is 3, so 19 plus 65517 letters make exactly 65536 bytes.
TEST(CommandBusReader, HeadLimitIs65536BytesWithoutBlankLine) {
  // Exactly 65536 bytes without a blank line is still read on; one more byte is not.
  std::string head = "GET / HTTP/1.1\r\nX: " + std::string(65536 - 19, 'a');
  ASSERT_EQ(head.size(), 65536u);
  auto at_limit = read_all(head, kReadChunk, false);
  EXPECT_EQ(at_limit.phase(), RequestReader::Phase::Head);
  // One byte past 65536 with still no blank line fails the head.
  auto over = read_all(head + "a", kReadChunk, false);
  EXPECT_EQ(over.phase(), RequestReader::Phase::Failed);
  EXPECT_EQ(over.error(), "HTTP headers too large");
  // A blank line that arrives in the read crossing the limit still ends the head.
  auto ends = read_all(head + "\r\n\r\n", kReadChunk, false);
  EXPECT_EQ(ends.phase(), RequestReader::Phase::Done);
}

// Digits with an optional leading plus are accepted. Blanks, minus signs, trailing letters and
// values above the type's maximum are rejected; 65536 is one past the uint16_t limit.
TEST(CommandBusReader, UnsignedParsing) {
  EXPECT_EQ(parse_unsigned<uint16_t>("8080"), 8080);
  EXPECT_EQ(parse_unsigned<uint16_t>("65535"), 65535);
  EXPECT_EQ(parse_unsigned<uint16_t>("+80"), 80);
  for (const char* bad : {"", "+", " 4000", "4000 ", "70000", "65536", "abc", "-1", "12abc"}) {
    EXPECT_EQ(parse_unsigned<uint16_t>(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(parse_unsigned<uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_unsigned<uint64_t>("18446744073709551616"), std::nullopt);
}

// Every response carries JSON content type, no-store caching and connection close. Content-Length
// is the body's byte count, 7 here.
TEST(CommandBusReader, ResponseBytes) {
  EXPECT_EQ(format_response(200, "{\"a\":1}"),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 7\r\n"
            "Cache-Control: no-store\r\nConnection: close\r\n\r\n{\"a\":1}");
  const std::pair<unsigned, std::string_view> phrases[] = {{200, "OK"},
                                                           {204, "No Content"},
                                                           {400, "Bad Request"},
                                                           {401, "Unauthorized"},
                                                           {403, "Forbidden"},
                                                           {404, "Not Found"},
                                                           {405, "Method Not Allowed"},
                                                           {422, "OK"},
                                                           {500, "Internal Server Error"},
                                                           {502, "OK"},
                                                           {503, "Service Unavailable"},
                                                           {504, "Gateway Timeout"}};
  // Each status code in the table is checked against the exact phrase reason_phrase returns.
  for (const auto& [code, phrase] : phrases) EXPECT_EQ(reason_phrase(code), phrase) << code;
}

// With the pause enabled, the reader stops at HeadRead so the head can be inspected before any
// body is read or its size judged.
TEST(CommandBusReader, StopsAfterTheHeadUntilToldToReadTheBody) {
  struct Case {
    std::string raw;
    RequestReader::Phase after_resume;
    std::string body_or_error;
  };
  const Case cases[] = {
      // Body bytes that came with the head are kept for after the pause.
      {"POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", RequestReader::Phase::Done, "hello"},
      {"POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nhe", RequestReader::Phase::Body, "he"},
      {"GET /x HTTP/1.1\r\n\r\n", RequestReader::Phase::Done, ""},
      // The length is judged only when the body is wanted.
      {"POST /x HTTP/1.1\r\nContent-Length: 3000000\r\n\r\n", RequestReader::Phase::Failed,
       "HTTP body too large"},
  };
  for (const auto& c : cases) {
    // The constructor argument turns on the pause after the head.
    RequestReader r(true);
    r.feed(c.raw);
    ASSERT_EQ(r.phase(), RequestReader::Phase::HeadRead) << c.raw;
    // While paused the reader asks for no bytes. Feeds and timeouts in this state leave it
    // unchanged, as the next lines check.
    EXPECT_EQ(r.next_read_size(), 0u);
    EXPECT_EQ(r.request().path, "/x");
    r.feed("ignored while paused");
    r.timed_out();
    ASSERT_EQ(r.phase(), RequestReader::Phase::HeadRead);
    // Resuming uses the body bytes already buffered with the head. It ends Done when they suffice,
    // waits in Body when short, and fails when the announced length is over the limit.
    r.resume_body();
    EXPECT_EQ(r.phase(), c.after_resume) << c.raw;
    // For the failing case the expected text is the error; otherwise it is the body gathered so
    // far.
    EXPECT_EQ(c.after_resume == RequestReader::Phase::Failed ? r.error() : r.request().body,
              c.body_or_error);
  }
}

// A 204 answer drops both the given body and the Content-Length header, keeping the other fixed
// headers.
TEST(CommandBusReader, NoContentAnswerHasNeitherBodyNorLength) {
  EXPECT_EQ(format_response(204, "{\"ok\":true}"),
            "HTTP/1.1 204 No Content\r\nContent-Type: application/json\r\n"
            "Cache-Control: no-store\r\nConnection: close\r\n\r\n");
}

}  // namespace
}  // namespace tessaryn::command_bus
