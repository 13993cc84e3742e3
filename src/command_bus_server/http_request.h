// The command bus's HTTP/1.1 request reader and response writer (internal to the module).
//
// The reader is a plain state machine over bytes: the connection feeds it whatever a
// socket read returned and asks how much to read next, so the same code runs under the
// fuzzer and in unit tests without sockets. Limits: reads of at most 4096 bytes, a head
// of at most 65536 bytes before its blank line, a body of at most 2 MiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tessaryn::command_bus {

inline constexpr size_t kReadChunk = 4096;
inline constexpr size_t kMaxHeadBytes = 65536;
inline constexpr uint64_t kMaxBodyBytes = 2097152;

struct HttpRequest {
  std::string method;  // ASCII upper case
  std::string path;    // the target up to the first "?"
  std::map<std::string, std::string> query;
  std::map<std::string, std::string> headers;  // lower-case names, trimmed values
  std::string body;

  const std::string* header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? nullptr : &it->second;
  }
};

class RequestReader {
 public:
  // HeadRead only when the reader was asked to stop after the head (so the caller can
  // refuse the request before any body is read); resume_body() goes on from there.
  enum class Phase { Head, HeadRead, Body, Done, Failed };

  RequestReader() = default;
  explicit RequestReader(bool stop_after_head) : stop_after_head_(stop_after_head) {}

  Phase phase() const { return phase_; }
  // How many bytes the next socket read may return (0 once done or failed).
  size_t next_read_size() const;

  // Feeds the bytes of one read. An empty read means the peer closed its side.
  void feed(std::string_view bytes);
  // A read that did not complete in time, or failed with an I/O error.
  void timed_out();
  void read_failed(const std::string& error_text);
  // After HeadRead: checks the announced length and takes the body bytes that came with
  // the head; the phase is then Body, Done or Failed.
  void resume_body();

  // Valid once phase() is Done / Failed.
  const HttpRequest& request() const { return request_; }
  HttpRequest take_request() { return std::move(request_); }
  const std::string& error() const { return error_; }

 private:
  void fail(std::string text);
  void finish_head(size_t head_end);
  void start_body();
  void finish_body_if_complete();

  bool stop_after_head_ = false;
  Phase phase_ = Phase::Head;
  size_t head_end_ = 0;
  std::string buffer_;  // the head so far
  size_t scanned_ = 0;  // where the search for the blank line resumes
  uint64_t content_length_ = 0;
  HttpRequest request_;
  std::string error_;
};

// Parses a whole head (the bytes before CR LF CR LF) into method, path, query and
// headers; the error is the reader's text ("Missing HTTP method", ...).
std::optional<std::string> parse_head(std::string_view head, HttpRequest& out);

// Removes white space (ASCII and Unicode) from both ends of valid UTF-8 text.
std::string_view trim_whitespace(std::string_view text);

// Decimal unsigned parse in the usual form: an optional "+", then digits only, no
// blanks, no overflow.
template <class T>
std::optional<T> parse_unsigned(std::string_view text);

// "OK" for every code not listed.
std::string_view reason_phrase(unsigned status);
// Status line, the four fixed headers and the body; a 204 answer goes without body and
// Content-Length.
std::string format_response(unsigned status, std::string_view body);

}  // namespace tessaryn::command_bus
