/*
 * Turns raw socket bytes into an HttpRequest and builds JSON responses. RequestReader is fed one
 * read at a time. In the Head phase it buffers bytes until CR LF CR LF and hands that prefix to
 * parse_head. It then moves to Body, either at once or after resume_body, and appends reads until
 * Content-Length bytes have arrived. parse_head splits the request line with first_words, which
 * steps over UTF-8 characters using whitespace_len and char_len, and fills the path, the query and
 * the lower-cased headers. format_response does not depend on the reader and writes a complete
 * HTTP/1.1 answer using reason_phrase.
 */
#include "command_bus_server/http_request.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "core/strings.h"
#include "core/utf8.h"

namespace tessaryn::command_bus {
namespace {

// Byte length of the white-space character at s[i] (ASCII and the Unicode White_Space
// characters), 0 when s[i] does not start one. `s` is valid UTF-8.
size_t whitespace_len(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // Space, plus tab, LF, VT, FF and CR (0x09..0x0D), are one byte each.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // Any other ASCII byte is not white space; only lead bytes of multi-byte sequences go on to the
  // checks below.
  if (c < 0x80) return 0;
  // A position past the end reads as 0, which matches no continuation byte, so a sequence cut off
  // at the end of s yields 0 instead of indexing beyond it.
  auto at = [&](size_t k) -> unsigned char {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
  };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;    // U+1680
  if (c == 0xE2 && at(1) == 0x80) {
    const unsigned char d = at(2);
    // U+2000..U+200A, U+2028, U+2029, U+202F
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
  }
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

size_t char_len(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // The length comes from the lead byte alone: below 0x80 it is one byte, below 0xE0 two, below
  // 0xF0 three, otherwise four. It is clipped to what is left, so i + result never passes
  // s.size().
  size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  return std::min(n, s.size() - i);
}

}  // namespace

std::string_view trim_whitespace(std::string_view s) { return tessaryn::trim_whitespace(s); }

namespace {

std::string_view trim(std::string_view s) { return trim_whitespace(s); }

// The first two words of a line split at runs of white space.
std::vector<std::string_view> first_words(std::string_view line, size_t want) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size() && words.size() < want) {
    size_t w;
    while (i < line.size() && (w = whitespace_len(line, i)) != 0) i += w;
    if (i >= line.size()) break;
    const size_t start = i;
    while (i < line.size() && whitespace_len(line, i) == 0) i += char_len(line, i);
    words.push_back(line.substr(start, i - start));
  }
  return words;
}

// Only a-z change; bytes of non-ASCII characters pass through unchanged.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Splits at '&', then at the first '=', with no percent-decoding. A key without '=' maps to
// "true", empty pieces are skipped, and a repeated key keeps its last value: "a=1&flag&&a=2" gives
// a="2" and flag="true".
void parse_query(std::string_view query, std::map<std::string, std::string>& out) {
  while (true) {
    const size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (!piece.empty()) {
      const size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        out[std::string(piece)] = "true";
      } else {
        out[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
      }
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace

template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const T digit = static_cast<T>(c - '0');
    // The overflow is caught before multiplying. For uint16_t, "65535" passes because 6553 is not
    // above (65535-5)/10 = 6553. "65536" fails because 6553 is above (65535-6)/10 = 6552.
    if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}
template std::optional<uint16_t> parse_unsigned<uint16_t>(std::string_view);
template std::optional<uint64_t> parse_unsigned<uint64_t>(std::string_view);

std::optional<std::string> parse_head(std::string_view raw_head, HttpRequest& out) {
  // The head goes through utf8_lossy first because whitespace_len and char_len expect valid UTF-8.
  const std::string head = utf8_lossy(raw_head);
  const std::string_view text(head);

  // Without CR LF the whole head is the request line, and the request has no header lines.
  const size_t first_end = text.find("\r\n");
  const std::string_view request_line = text.substr(0, first_end);
  const auto words = first_words(request_line, 2);
  // An empty or all-blank request line gives no words; a single word means the target is missing.
  if (words.empty()) return "Missing HTTP method";
  if (words.size() < 2) return "Missing HTTP target";
  out.method = ascii_upper(words[0]);

  const std::string_view target = words[1];
  const size_t qmark = target.find('?');
  // With no '?', substr(0, npos) keeps the whole target as the path.
  out.path = std::string(target.substr(0, qmark));
  if (qmark != std::string_view::npos) parse_query(target.substr(qmark + 1), out.query);

  if (first_end == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(first_end + 2);
  while (true) {
    const size_t end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    const size_t colon = line.find(':');
    // Lines without a colon are skipped, and a repeated header name keeps its last value. Colons
    // after the first one stay in the value.
    if (colon != std::string_view::npos) {
      out.headers[ascii_lower(trim(line.substr(0, colon)))] =
          std::string(trim(line.substr(colon + 1)));
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 2);
  }
  return std::nullopt;
}

// In Body, reads are capped at what Content-Length still owes: with 10000 announced and 9000 held,
// the next read is 1000 bytes; with 4000 held, it is 4096.
size_t RequestReader::next_read_size() const {
  switch (phase_) {
    case Phase::Head:
      return kReadChunk;
    case Phase::Body:
      return static_cast<size_t>(
          std::min<uint64_t>(kReadChunk, content_length_ - request_.body.size()));
    default:
      return 0;
  }
}

// The head buffer is released because nothing reads it after a failure; whatever request_ already
// holds is left as it is.
void RequestReader::fail(std::string text) {
  phase_ = Phase::Failed;
  error_ = std::move(text);
  buffer_.clear();
  buffer_.shrink_to_fit();
}

void RequestReader::feed(std::string_view bytes) {
  if (phase_ == Phase::Body) {
    if (bytes.empty()) {  // the peer stopped early: keep what arrived
      phase_ = Phase::Done;
      return;
    }
    // finish_body_if_complete cuts off anything past Content-Length.
    request_.body.append(bytes);
    finish_body_if_complete();
    return;
  }
  // HeadRead, Done and Failed ignore further bytes.
  if (phase_ != Phase::Head) return;
  if (bytes.empty()) {
    fail("Client closed connection");
    return;
  }
  buffer_.append(bytes);
  // The search resumes at scanned_ rather than 0, so each read rescans at most three earlier
  // bytes.
  const size_t found = buffer_.find("\r\n\r\n", scanned_);
  if (found != std::string::npos) {
    finish_head(found);
    return;
  }
  // The blank line may straddle this read and the next one.
  scanned_ = buffer_.size() >= 3 ? buffer_.size() - 3 : 0;
  // The size limit is checked only when no blank line was found in the buffer so far.
  if (buffer_.size() > kMaxHeadBytes) fail("HTTP headers too large");
}

void RequestReader::finish_head(size_t head_end) {
  // head_end is the offset of the first CR of CR LF CR LF, so the parsed head leaves out the blank
  // line.
  if (auto err = parse_head(std::string_view(buffer_).substr(0, head_end), request_)) {
    fail(std::move(*err));
    return;
  }
  head_end_ = head_end;
  // Stopping here lets the caller judge the headers before any body is read. buffer_ is kept, so
  // start_body can still take the body bytes that arrived with the head.
  if (stop_after_head_) {
    phase_ = Phase::HeadRead;
    return;
  }
  start_body();
}

void RequestReader::resume_body() {
  if (phase_ == Phase::HeadRead) start_body();
}

void RequestReader::start_body() {
  const size_t head_end = head_end_;
  content_length_ = 0;
  // A missing or unparsable Content-Length counts as 0, which gives an empty body and Done at
  // once.
  if (const std::string* cl = request_.header("content-length")) {
    content_length_ = parse_unsigned<uint64_t>(*cl).value_or(0);
  }
  if (content_length_ > kMaxBodyBytes) {
    fail("HTTP body too large");
    return;
  }
  // The +4 skips CR LF CR LF; bytes that arrived after it in the same reads are the start of the
  // body.
  request_.body = buffer_.substr(head_end + 4);
  buffer_.clear();
  buffer_.shrink_to_fit();
  phase_ = Phase::Body;
  finish_body_if_complete();
}

void RequestReader::finish_body_if_complete() {
  // Bytes beyond Content-Length are cut off, so a body that arrived together with the head can
  // finish here without another read.
  if (request_.body.size() >= content_length_) {
    request_.body.resize(static_cast<size_t>(content_length_));
    phase_ = Phase::Done;
  }
}

void RequestReader::timed_out() {
  // fail sets Failed, so at most one of these branches runs, and in other phases the call does
  // nothing.
  if (phase_ == Phase::Head) fail("Timed out reading HTTP headers");
  if (phase_ == Phase::Body) fail("Timed out reading HTTP body");
}

void RequestReader::read_failed(const std::string& error_text) {
  if (phase_ == Phase::Head) fail("Read error: " + error_text);
  if (phase_ == Phase::Body) fail("Body read error: " + error_text);
}

std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "OK";
  }
}

std::string format_response(unsigned status, std::string_view body) {
  std::string out;
  // The 160 bytes cover the status line and the fixed headers, so appending the body usually needs
  // no reallocation.
  out.reserve(160 + body.size());
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += reason_phrase(status);
  out += "\r\nContent-Type: application/json\r\n";
  // A 204 answer has no body, and HTTP forbids a Content-Length on it.
  if (status != 204) {
    out += "Content-Length: ";
    out += std::to_string(body.size());
    out += "\r\n";
  }
  out += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
  if (status != 204) out += body;
  return out;
}

}  // namespace tessaryn::command_bus
