// Key pairs and signatures for updater tests, made with the minisign tool in a temporary
// folder (scripts/install-deps installs it); nothing private is kept in the repository.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/process.h"

namespace tessaryn::testing {

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_text(const std::filesystem::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

class SigningDir {
 public:
  SigningDir() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "tessaryn-signing-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
  }
  ~SigningDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Makes key pair `name` (name.pub, name.key) without a password.
  void keygen(const std::string& name) {
    run({"minisign", "-G", "-W", "-p", (dir / (name + ".pub")).string(), "-s",
         (dir / (name + ".key")).string()});
  }
  // Signs `file` with key `name` and answers the signature file's text.
  std::string sign(const std::string& name, const std::filesystem::path& file, bool legacy = false,
                   const std::string& trusted = "file:package version:1.2.0") {
    const auto out =
        dir / (file.filename().string() + "." + name + (legacy ? ".plain" : "") + ".minisig");
    std::vector<std::string> argv = {
        "minisign",   "-S", "-s",   (dir / (name + ".key")).string(), "-m", file.string(), "-x",
        out.string(), "-t", trusted};
    if (legacy) argv.insert(argv.begin() + 2, "-l");
    run(argv);
    return read_text(out);
  }
  std::string public_key_b64(const std::string& name) {
    return base64_encode(read_text(dir / (name + ".pub")));
  }

  std::filesystem::path dir;

 private:
  static void run(const std::vector<std::string>& argv) {
    auto r = run_process(ProcessSpec{.argv = argv});
    if (!r || r->exit_code != 0) {
      ADD_FAILURE() << "minisign failed (scripts/install-deps installs it): "
                    << (r ? r->err : r.error());
    }
  }
};

}  // namespace tessaryn::testing
