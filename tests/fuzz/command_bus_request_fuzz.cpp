// libFuzzer target for the command bus's request reader: the input is split into socket
// reads (their sizes taken from the input itself), followed by an end of stream, a
// time-out or a read error, exactly as a connection would drive the reader.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "command_bus_server/http_request.h"

using tessaryn::command_bus::RequestReader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t ending = data[0] % 4;  // 0: EOF, 1: time-out, 2: read error, 3: nothing
  const size_t chunk = 1 + data[1] * 17 % tessaryn::command_bus::kReadChunk;
  std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);

  // The bus stops after the head (to check the token before the body); half the inputs
  // drive the reader that way.
  RequestReader reader((data[0] & 0x80) != 0);
  auto active = [&] {
    if (reader.phase() == RequestReader::Phase::HeadRead) reader.resume_body();
    return reader.phase() == RequestReader::Phase::Head ||
           reader.phase() == RequestReader::Phase::Body;
  };
  while (!bytes.empty() && active()) {
    const size_t want = reader.next_read_size();
    if (want == 0 || want > tessaryn::command_bus::kReadChunk) __builtin_trap();
    const size_t n = std::min({chunk, want, bytes.size()});
    reader.feed(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  if (active()) {
    if (ending == 0) reader.feed({});
    if (ending == 1) reader.timed_out();
    if (ending == 2) reader.read_failed("Connection reset by peer (os error 104)");
  }
  if (reader.phase() == RequestReader::Phase::Done) {
    const auto& req = reader.request();
    // The body never exceeds the limit, and the method is upper case.
    if (req.body.size() > tessaryn::command_bus::kMaxBodyBytes) __builtin_trap();
    for (char c : req.method) {
      if (c >= 'a' && c <= 'z') __builtin_trap();
    }
    (void)tessaryn::command_bus::format_response(400, req.path);
  } else if (reader.phase() == RequestReader::Phase::Failed) {
    if (reader.error().empty()) __builtin_trap();
  }
  return 0;
}
