// Verification of update packages: Ed25519 signatures in the two-line key and four-line
// signature file formats (an untrusted comment, the key or signature, and for signatures
// a trusted comment with its global signature). Both signature forms are accepted: "Ed"
// signs the file itself, "ED" signs its BLAKE2b-512 digest (pre-hashed). The configured
// key and the manifest's signature are each the base64 of the whole file's text.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tessaryn {

struct UpdatePublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

struct UpdateSignature {
  bool prehashed = false;
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<uint8_t, 64> global_signature{};
};

// `encoded`: base64 of the public-key file's text.
Result<UpdatePublicKey> parse_update_public_key(std::string_view encoded);
// `encoded`: base64 of the signature file's text.
Result<UpdateSignature> parse_update_signature(std::string_view encoded);

// The key id as the key file's comment writes it (16 upper-case hex digits, last byte
// first).
std::string key_id_text(const std::array<uint8_t, 8>& id);

// Checks the signature of `data` (or of the file at `path`, read in chunks for the
// pre-hashed form) and the global signature over the trusted comment. The error says
// which part failed.
Result<void> verify_update_bytes(const UpdatePublicKey& key, const UpdateSignature& sig,
                                 std::string_view data);
Result<void> verify_update_file(const UpdatePublicKey& key, const UpdateSignature& sig,
                                const std::filesystem::path& path);

// Checks only the key id and the global signature over the trusted comment, so the
// comment's fields can be trusted before the package is downloaded.
Result<void> verify_trusted_comment(const UpdatePublicKey& key, const UpdateSignature& sig);

// The version that the trusted comment signs: its `file:` field names the package file,
// tessaryn-{version}-x86_64.AppImage. An error when it names no such file.
Result<std::string> signed_update_version(const UpdateSignature& sig);

}  // namespace tessaryn
