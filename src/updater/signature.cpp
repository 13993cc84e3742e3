/*
 * Reads an update public key and signature, each a base64 text of lines, and checks an update
 * against them with Ed25519 through OpenSSL. A signature whose binary line starts with "ED" is
 * checked over the BLAKE2b-512 digest of the update; one starting with "Ed" is checked over the
 * update bytes themselves. Each verification compares key ids, checks the main signature, then
 * checks the global signature over the main signature followed by the trusted comment. The parse
 * functions must run first, since the verify functions and signed_update_version take their
 * results.
 */
#include "updater/signature.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "core/base64.h"
#include "core/fd.h"
#include "core/io_error.h"

namespace tessaryn {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

struct EvpPkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct EvpMdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree>;

// The lines of a key or signature file; a trailing line break (LF or CRLF) is optional.
std::vector<std::string_view> lines_of(std::string_view text) {
  // For example, "a\r\nb\n" gives "a" and "b". A doubled final break adds an empty last line, and
  // empty text gives no lines.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

Result<std::string> decode(std::string_view what, std::string_view encoded) {
  auto bytes = base64_decode(encoded);
  if (!bytes) return fail(std::string(what) + " is not valid base64: " + bytes.error());
  return bytes;
}

bool ed25519_verify(const std::array<uint8_t, 32>& key, const uint8_t* sig, std::string_view msg) {
  // Any OpenSSL failure yields false just as a bad signature does, and callers report both as a
  // signature that does not verify. The signature length is fixed at 64 bytes.
  PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig, 64, reinterpret_cast<const unsigned char*>(msg.data()),
                          msg.size()) == 1;
}

// BLAKE2b-512 over data handed in pieces.
class Blake2b {
 public:
  Blake2b() : ctx_(EVP_MD_CTX_new()) {
    // ok_ latches false on the first failing step, so later updates are skipped and finish reports
    // a single error.
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_blake2b512(), nullptr) == 1;
  }
  void update(const void* data, size_t n) {
    if (ok_) ok_ = EVP_DigestUpdate(ctx_.get(), data, n) == 1;
  }
  Result<std::string> finish() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // A digest other than 64 bytes is rejected as well.
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), out, &len) != 1 || len != 64) {
      return fail("BLAKE2b-512 is not available from the crypto library");
    }
    return std::string(reinterpret_cast<char*>(out), len);
  }

 private:
  MdCtxPtr ctx_;
  bool ok_ = false;
};

Result<void> verify_digest_or_message(const UpdatePublicKey& key, const UpdateSignature& sig,
                                      std::string_view signed_bytes) {
  if (sig.key_id != key.key_id) {
    return fail("The update is signed by another key (key ID " + key_id_text(sig.key_id) +
                ", expected " + key_id_text(key.key_id) + ")");
  }
  if (!ed25519_verify(key.key, sig.signature.data(), signed_bytes)) {
    return fail("The update's signature does not verify: the package was changed or damaged");
  }
  // The trusted comment is checked only after the main signature succeeds.
  return verify_trusted_comment(key, sig);
}

}  // namespace

std::string key_id_text(const std::array<uint8_t, 8>& id) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Bytes are written from the last to the first, so id bytes 01 02 ... 08 print as
  // "0807060504030201".
  for (size_t i = id.size(); i-- > 0;) {
    out += hex[id[i] >> 4];
    out += hex[id[i] & 15];
  }
  return out;
}

Result<UpdatePublicKey> parse_update_public_key(std::string_view encoded) {
  const std::string_view what = "The update public key";
  auto text = decode(what, encoded);
  if (!text) return fail(text.error());
  auto lines = lines_of(*text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) {
    return fail("The update public key must be a comment line and a key line");
  }
  auto raw = decode("The update public key's key line", lines[1]);
  if (!raw) return fail(raw.error());
  // The key line decodes to a two-byte "Ed" tag, an 8-byte key id and a 32-byte key: 2 + 8 + 32 =
  // 42 bytes.
  if (raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) {
    return fail("The update public key is not an Ed25519 key");
  }
  UpdatePublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Result<UpdateSignature> parse_update_signature(std::string_view encoded) {
  auto text = decode("The update signature", encoded);
  if (!text) return fail(text.error());
  auto lines = lines_of(*text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return fail(
        "The update signature must have four lines: a comment, the signature, a trusted comment "
        "and its signature");
  }
  auto raw = decode("The update signature's signature line", lines[1]);
  if (!raw) return fail(raw.error());
  // The layout is a 2-byte algorithm tag, an 8-byte key id and a 64-byte signature, so 2 + 8 + 64
  // = 74 bytes.
  if (raw->size() != 74) return fail("The update signature has the wrong length");
  UpdateSignature sig;
  if (raw->compare(0, 2, "ED") == 0) {
    sig.prehashed = true;
  } else if (raw->compare(0, 2, "Ed") != 0) {
    return fail("The update signature uses an unknown algorithm");
  }
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  // The comment keeps everything after the prefix, trailing spaces included, since that text is
  // what the global signature covers.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = decode("The update signature's trusted-comment signature", lines[3]);
  if (!global) return fail(global.error());
  if (global->size() != 64)
    return fail("The update signature's trusted-comment signature has the wrong length");
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

Result<void> verify_trusted_comment(const UpdatePublicKey& key, const UpdateSignature& sig) {
  if (sig.key_id != key.key_id) {
    return fail("The update is signed by another key (key ID " + key_id_text(sig.key_id) +
                ", expected " + key_id_text(key.key_id) + ")");
  }
  // The global signature covers the 64 main-signature bytes followed by the comment text, so
  // changing either part fails it.
  std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global += sig.trusted_comment;
  if (!ed25519_verify(key.key, sig.global_signature.data(), global)) {
    return fail("The update's trusted comment does not verify: the signature file was changed");
  }
  return {};
}

Result<std::string> signed_update_version(const UpdateSignature& sig) {
  static constexpr std::string_view kPrefix = "tessaryn-";
  static constexpr std::string_view kSuffix = "-x86_64.AppImage";
  const std::string_view comment = sig.trusted_comment;
  // Fields are separated by tabs or spaces: "timestamp:...\tfile:NAME\thashed".
  size_t at = 0;
  while (at < comment.size()) {
    // Without a further separator the field runs to the end. Adjacent separators give empty
    // fields, which are skipped.
    const size_t end = std::min(comment.find_first_of(" \t", at), comment.size());
    const std::string_view field = comment.substr(at, end - at);
    at = end + 1;
    if (!field.starts_with("file:")) continue;
    // For example, "file:tessaryn-1.2.3-x86_64.AppImage" yields "1.2.3". The first file field
    // decides: a non-matching name or a version containing '/' fails even if a later field would
    // match, and a name with an empty version fails the length test.
    const std::string_view file = field.substr(5);
    if (file.size() <= kPrefix.size() + kSuffix.size() || !file.starts_with(kPrefix) ||
        !file.ends_with(kSuffix)) {
      break;
    }
    const std::string_view version =
        file.substr(kPrefix.size(), file.size() - kPrefix.size() - kSuffix.size());
    if (version.find('/') != std::string_view::npos) break;
    return std::string(version);
  }
  return fail(
      "The update's signature names no package file tessaryn-{version}-x86_64.AppImage in its "
      "trusted comment");
}

Result<void> verify_update_bytes(const UpdatePublicKey& key, const UpdateSignature& sig,
                                 std::string_view data) {
  // The plain form verifies `data` as is; the prehashed form verifies its 64-byte digest instead.
  if (!sig.prehashed) return verify_digest_or_message(key, sig, data);
  Blake2b hash;
  hash.update(data.data(), data.size());
  auto digest = hash.finish();
  if (!digest) return fail(digest.error());
  return verify_digest_or_message(key, sig, *digest);
}

Result<void> verify_update_file(const UpdatePublicKey& key, const UpdateSignature& sig,
                                const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail("Cannot read the downloaded update: " + last_os_error());
  Blake2b hash;
  std::string whole;  // the plain form signs the whole file
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    // A read interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("Cannot read the downloaded update: " + last_os_error());
    if (n == 0) break;
    // Only the form in use is fed, so a prehashed check never holds the whole file in memory.
    if (sig.prehashed) {
      hash.update(buf.data(), static_cast<size_t>(n));
    } else {
      whole.append(buf.data(), static_cast<size_t>(n));
    }
  }
  // The descriptor is closed before the signature checks run.
  fd.reset();
  if (!sig.prehashed) return verify_digest_or_message(key, sig, whole);
  auto digest = hash.finish();
  if (!digest) return fail(digest.error());
  return verify_digest_or_message(key, sig, *digest);
}

}  // namespace tessaryn
