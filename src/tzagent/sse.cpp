#include <cstdint>
#include <cstring>

#include "core/utf8.h"
#include "tzagent/tzagent.h"

namespace tessaryn {
namespace {
constexpr char kBom[] = "\xEF\xBB\xBF";

// Nearly every line is plain ASCII: check eight bytes at a time and hand the rest to the
// full validator only from the first byte with the high bit set.
bool valid_text(std::string_view line) {
  const char* p = line.data();
  size_t n = line.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, 8);
    if (word & 0x8080808080808080ULL) break;
  }
  for (; i < n; ++i) {
    if (static_cast<unsigned char>(p[i]) & 0x80) return utf8_is_valid(line.substr(i));
  }
  return true;
}

// The first CR or LF in [p, end), or end.
const char* find_eol(const char* p, const char* end) {
  const auto* lf = static_cast<const char*>(std::memchr(p, '\n', end - p));
  const char* limit = lf != nullptr ? lf : end;
  const auto* cr = static_cast<const char*>(std::memchr(p, '\r', limit - p));
  return cr != nullptr ? cr : limit;
}
}  // namespace

std::vector<std::string> SseParser::feed(std::string_view bytes) {
  std::vector<std::string> out;
  feed(bytes, out);
  return out;
}

void SseParser::feed(std::string_view bytes, std::vector<std::string>& out) {
  if (failed_) return;
  // The byte-order mark may itself arrive split across chunks.
  while (!bom_done_ && !bytes.empty()) {
    if (bytes.front() == kBom[bom_matched_]) {
      bytes.remove_prefix(1);
      if (++bom_matched_ == 3) bom_done_ = true;
    } else {
      bom_done_ = true;
      // A partial match was ordinary text after all.
      if (bom_matched_ > 0) process(std::string_view(kBom, bom_matched_), out);
    }
  }
  if (!bom_done_) return;
  process(bytes, out);
}

void SseParser::process(std::string_view bytes, std::vector<std::string>& out) {
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  while (p < end && !failed_) {
    if (pending_cr_) {
      pending_cr_ = false;
      if (*p == '\n') {
        ++p;
        continue;
      }
    }
    const char* eol = find_eol(p, end);
    if (!fits(line_.size() + static_cast<size_t>(eol - p))) return;
    if (eol == end) {
      line_.append(p, end);
      return;
    }
    if (line_.empty()) {
      handle_line(std::string_view(p, eol - p), out);
    } else {
      line_.append(p, eol);
      handle_line(line_, out);
      line_.clear();
    }
    if (*eol == '\r') {
      if (eol + 1 == end) {
        pending_cr_ = true;
      } else if (eol[1] == '\n') {
        ++eol;
      }
    }
    p = eol + 1;
  }
}

bool SseParser::fits(size_t size) {
  if (size <= max_line_) return true;
  failed_ = true;
  too_long_ = true;
  line_.clear();
  data_.clear();
  return false;
}

void SseParser::handle_line(std::string_view line, std::vector<std::string>& out) {
  if (!valid_text(line)) {
    failed_ = true;
    return;
  }
  if (line.empty()) {
    if (!data_.empty()) {
      data_.pop_back();  // the LF after the last data line
      out.push_back(std::move(data_));
      data_.clear();
    }
    return;
  }
  if (line.front() == ':') return;  // comment
  std::string_view field = line;
  std::string_view value;
  if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    if (!fits(data_.size() + value.size() + 1)) return;
    data_.append(value);
    data_.push_back('\n');
  }
  // event, id, retry and unknown fields carry nothing the runs use.
}

}  // namespace tessaryn
