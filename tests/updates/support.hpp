// What the update tests share: temporary folders, packages signed with the
// minisign CLI, and the tests' local HTTPS server and CA.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/https_server.hpp"
#include "tests/support/scoped.hpp"
#include "tests/support/test_ca.hpp"

namespace update_test {

namespace fs = std::filesystem;
using test_support::HttpsServer;
using test_support::trust_test_ca;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const fs::path& path, const std::string& text) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a shell command line; throws when it fails, with its output.
inline void sh(const std::string& command) {
  std::string line = "{ " + command + "; } 2>&1";
  FILE* p = ::popen(line.c_str(), "r");
  if (!p) throw std::runtime_error("popen failed");
  std::string output;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) output += buf;
  int status = ::pclose(p);
  if (status != 0) throw std::runtime_error("command failed: " + command + "\n" + output);
}

using test_support::TempDir;

// A minisign key pair: files, and the public key in the configuration's form
// (the Base64 of the public-key file).
struct Key {
  fs::path pub;
  fs::path sec;
  std::string config_form() const {
    std::string text = read_file(pub);
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < text.size(); i += 3) {
      unsigned n = (unsigned char)text[i] << 16 | (unsigned char)text[i + 1] << 8 | (unsigned char)text[i + 2];
      for (int k = 18; k >= 0; k -= 6) out += alphabet[(n >> k) & 63];
    }
    if (i < text.size()) {
      unsigned n = (unsigned char)text[i] << 16 | (i + 1 < text.size() ? (unsigned char)text[i + 1] << 8 : 0);
      out += alphabet[(n >> 18) & 63];
      out += alphabet[(n >> 12) & 63];
      out += i + 1 < text.size() ? alphabet[(n >> 6) & 63] : '=';
      out += '=';
    }
    return out;
  }
};

// The committed TEST KEY of the fixtures.
inline Key test_key() {
  return {fs::path(UPDATE_FIXTURES) / "test-key.pub", fs::path(UPDATE_FIXTURES) / "test-key.sec"};
}

// A fresh key pair in `dir`.
inline Key make_key(const fs::path& dir, const std::string& name) {
  Key key{dir / (name + ".pub"), dir / (name + ".sec")};
  sh("minisign -G -W -f -p " + quote(key.pub) + " -s " + quote(key.sec) + " >/dev/null");
  return key;
}

// Signs `file` with the minisign CLI; answers the signature file's text.
inline std::string sign(const fs::path& file, const Key& key, bool legacy = false,
                        const std::string& trusted_comment = "timestamp:0\tfile:package") {
  fs::path out = file.string() + ".minisig";
  sh("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + quote(key.sec) + " -m " + quote(file) + " -x " +
     quote(out) + " -t " + quote(trusted_comment) + " >/dev/null");
  return read_file(out);
}

// The stamp "app-directory" of a directory that holds `version`, as the
// install rules write it.
inline std::string stamp_text(const std::string& version) {
  return "Ostrel app directory\nversion: " + version + "\n";
}

// A gzip-compressed tar of the contents of `dir`, as a package is made (at
// gzip's fastest level: the test app's executable is large).
inline std::string make_package(const fs::path& dir, const fs::path& out) {
  sh("tar cf - -C " + quote(dir) + " . | gzip -1 > " + quote(out));
  return read_file(out);
}

// A manifest of our format for one platform entry.
inline std::string manifest(const std::string& version, const std::string& url, const std::string& signature,
                            const std::string& platform = "linux-x86_64") {
  std::string escaped;
  for (char c : signature) {
    if (c == '\n') escaped += "\\n";
    else if (c == '\t') escaped += "\\t";
    else if (c == '"' || c == '\\') escaped += std::string("\\") + c;
    else escaped += c;
  }
  return "{\"version\":\"" + version + "\",\"notes\":\"test\",\"pub_date\":\"2026-12-12T00:00:00Z\",\"platforms\":{\"" +
         platform + "\":{\"url\":\"" + url + "\",\"signature\":\"" + escaped + "\"}}}";
}

}  // namespace update_test
