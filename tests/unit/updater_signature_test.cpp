// Update signatures against keys and signatures made here with the minisign tool (no
// private key is kept in the repository): both signature forms, tampered packages and
// signature files, another key, and malformed keys.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "core/base64.h"
#include "updater/signature.h"
#include "updater_fixture.h"

namespace tessaryn {
namespace {
namespace fs = std::filesystem;

using testing::read_text;
using testing::write_text;

// Two key pairs and a package signed in both forms, made once for the whole suite.
class Fixture {
 public:
  // dir is copied from signing.dir, which works only because signing is declared before dir. The
  // constructor writes a 300000-byte package, makes key pairs a and b, and stores three signature
  // texts by name.
  Fixture() : dir(signing.dir) {
    package = std::string(300000, '\0');
    // Each byte is the low eight bits of (i * 131) ^ (i >> 7), so the package is the same on every
    // run but is not a short repeat. For i = 128 that is 16768 ^ 1 = 0x4181, giving the byte 0x81.
    for (size_t i = 0; i < package.size(); ++i)
      package[i] = static_cast<char>((i * 131) ^ (i >> 7));
    write_text(dir / "package", package);
    signing.keygen("a");
    signing.keygen("b");
    sigs["prehashed.minisig"] = signing.sign("a", dir / "package");
    // The trailing true asks for the plain form. The second test checks that this file parses with
    // prehashed false, while the default call gives prehashed true.
    sigs["plain.minisig"] = signing.sign("a", dir / "package", true);
    // Key b signs the same bytes, for the cases where the signature names a key other than the
    // trusted one.
    sigs["other.minisig"] = signing.sign("b", dir / "package");
  }

  std::string key_b64(const std::string& name) { return signing.public_key_b64(name); }
  // at throws for a name the constructor did not store.
  std::string sig_text(const std::string& name) { return sigs.at(name); }

  testing::SigningDir signing;
  fs::path dir;
  std::string package;
  std::map<std::string, std::string> sigs;
};

// The function-local static builds the keys and signatures once, on first use, and both tests
// share them.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Skips index newlines to reach the start of the zero-based line, then swaps its text and leaves
// its newline in place. On "a\nb\nc" with index 1 the start is 2 and the end is 3, so only b
// changes. On a last line with no newline, find gives npos and replace stops at the end of the
// string.
std::string replace_line(std::string text, size_t index, const std::string& line) {
  size_t start = 0;
  for (size_t i = 0; i < index; ++i) start = text.find('\n', start) + 1;
  size_t end = text.find('\n', start);
  return text.replace(start, end - start, line);
}

// Walks the lines the same way as replace_line and returns the zero-based line without its
// newline. substr clamps a npos end to the rest of the string.
std::string line_of(const std::string& text, size_t index) {
  size_t start = 0;
  for (size_t i = 0; i < index; ++i) start = text.find('\n', start) + 1;
  return text.substr(start, text.find('\n', start) - start);
}

TEST(UpdaterSignature, VerifiesAndRefusesAsTheTableSays) {
  Fixture& f = fixture();
  const std::string pre = f.sig_text("prehashed.minisig");
  const std::string plain = f.sig_text("plain.minisig");
  std::string changed = f.package;
  // Flips the lowest bit of one byte in the middle, so the size and nearly all of the content
  // still match the signed package.
  changed[123456] = static_cast<char>(changed[123456] ^ 1);

  // B's signature relabelled with A's key id: only the signature itself can tell.
  auto b_sig = base64_decode(line_of(f.sig_text("other.minisig"), 1));
  // The second line of a signature file is the base64 signature record: two bytes of algorithm,
  // eight of key id, then the signature itself.
  auto a_sig = base64_decode(line_of(pre, 1));
  // Both decodes must succeed before the optionals are dereferenced here and in the unknown
  // algorithm case.
  ASSERT_TRUE(b_sig && a_sig);
  std::string forged = *b_sig;
  // Copies A's eight key id bytes over B's at offset 2. The key lookup then passes, and only the
  // Ed25519 check can reject the signature.
  forged.replace(2, 8, a_sig->substr(2, 8));
  const std::string forged_text =
      replace_line(f.sig_text("other.minisig"), 1, base64_encode(forged));

  struct Case {
    const char* name;
    std::string key;        // base64 of the key file
    std::string signature;  // the signature file's text
    std::string data;
    std::string error;  // empty: verifies
  };
  // The two truncations of the signature line fail on different rules. The 74-byte record encodes
  // to 100 characters, so 60 characters decode cleanly to 45 bytes and fail on length, while 61 is
  // not a multiple of four and fails as base64. Cutting after two lines drops the trusted comment
  // and its global signature.
  const Case cases[] = {
      {"pre-hashed form", f.key_b64("a"), pre, f.package, ""},
      {"plain form", f.key_b64("a"), plain, f.package, ""},
      {"one byte changed, pre-hashed", f.key_b64("a"), pre, changed, "does not verify"},
      {"one byte changed, plain", f.key_b64("a"), plain, changed, "does not verify"},
      {"one byte cut off", f.key_b64("a"), pre, f.package.substr(0, f.package.size() - 1),
       "does not verify"},
      {"signed by another key", f.key_b64("a"), f.sig_text("other.minisig"), f.package,
       "signed by another key"},
      {"another key behind our key id", f.key_b64("a"), forged_text, f.package, "does not verify"},
      {"trusted comment edited", f.key_b64("a"),
       replace_line(pre, 2, "trusted comment: file:package version:9.9.9"), f.package,
       "trusted comment does not verify"},
      {"signature file cut after two lines", f.key_b64("a"),
       pre.substr(0, pre.find('\n', pre.find('\n') + 1) + 1), f.package, "must have four lines"},
      {"signature line cut short", f.key_b64("a"),
       replace_line(pre, 1, line_of(pre, 1).substr(0, 60)), f.package, "wrong length"},
      {"signature line not base64", f.key_b64("a"),
       replace_line(pre, 1, line_of(pre, 1).substr(0, 61)), f.package, "not valid base64"},
      {"unknown algorithm", f.key_b64("a"),
       replace_line(pre, 1, base64_encode("Xx" + a_sig->substr(2))), f.package,
       "unknown algorithm"},
      {"key not base64", "not a key!", pre, f.package, "not valid base64"},
      {"key file without its comment line",
       base64_encode(line_of(read_text(f.dir / "a.pub"), 1) + "\n"), pre, f.package,
       "a comment line and a key line"},
      {"key of the wrong length",
       base64_encode("untrusted comment: x\n" + base64_encode("Ed1234") + "\n"), pre, f.package,
       "not an Ed25519 key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both parsers take base64 of the whole file text, which is why each signature text is encoded
    // before parsing.
    auto key = parse_update_public_key(c.key);
    auto sig = parse_update_signature(base64_encode(c.signature));
    // A key error is reported ahead of a signature error, and verification runs only when both
    // parsed.
    Result<void> outcome = key ? (sig ? verify_update_bytes(*key, *sig, c.data) : fail(sig.error()))
                               : fail(key.error());
    if (c.error.empty()) {
      EXPECT_TRUE(outcome) << outcome.error();
    } else {
      // ASSERT stops this case before error() would be read on a success.
      ASSERT_FALSE(outcome);
      EXPECT_NE(outcome.error().find(c.error), std::string::npos) << outcome.error();
    }
    // The file path gives the same answer as the bytes.
    if (key && sig) {
      // The same candidate file is overwritten for each case.
      write_text(f.dir / "candidate", c.data);
      Result<void> from_file = verify_update_file(*key, *sig, f.dir / "candidate");
      // Only pass or fail is compared here, not the error text.
      EXPECT_EQ(static_cast<bool>(from_file), static_cast<bool>(outcome));
    }
  }
}

TEST(UpdaterSignature, ReadsTheKeyIdAndTheForms) {
  Fixture& f = fixture();
  const std::string pub = read_text(f.dir / "a.pub");
  auto key = parse_update_public_key(base64_encode(pub));
  ASSERT_TRUE(key) << key.error();
  // The key file's comment names the same id (written without leading zeros).
  std::string id = key_id_text(key->key_id);
  // key_id_text pads the id with leading zeros. The key file's comment writes it without them and
  // ends it with a newline.
  id.erase(0, id.find_first_not_of('0'));
  EXPECT_NE(pub.find(" " + id + "\n"), std::string::npos) << pub;

  auto pre = parse_update_signature(base64_encode(f.sig_text("prehashed.minisig")));
  auto plain = parse_update_signature(base64_encode(f.sig_text("plain.minisig")));
  ASSERT_TRUE(pre && plain);
  EXPECT_TRUE(pre->prehashed);
  EXPECT_FALSE(plain->prehashed);
  // The trusted comment comes back exactly as the signing helper wrote it, with no trailing
  // newline.
  EXPECT_EQ(pre->trusted_comment, "file:package version:1.2.0");

  // Line breaks written as CRLF are accepted.
  std::string crlf;
  // Puts a carriage return before every newline, so "a\nb\n" becomes "a\r\nb\r\n".
  for (char c : f.sig_text("prehashed.minisig")) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  auto again = parse_update_signature(base64_encode(crlf));
  ASSERT_TRUE(again) << again.error();
  // Verification checks the trusted comment, so passing shows that no carriage return is left in
  // the parsed fields.
  EXPECT_TRUE(verify_update_bytes(*key, *again, f.package));
}

}  // namespace
}  // namespace tessaryn
