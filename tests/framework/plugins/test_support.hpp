// Helpers for the plugin tests: private temporary folders, environment
// variables set for one test, and a reader of desktop-entry Exec values.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/scoped.hpp"

namespace fw::plugins::testing {

using test_support::ScopedEnv;

// The shared temporary folder, seen as text as the plugins take their paths.
class TempDir {
 public:
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  test_support::TempDir dir_{"fw-plugins"};
  std::string path_ = dir_.path().string();
};

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Reads an Exec value as a desktop environment does: first the string-value
// escapes, then the quoting rules, then "%%" as "%". Answers none on a syntax
// error (an unterminated quote, a bad escape).
inline std::optional<std::vector<std::string>> parse_exec(const std::string& value) {
  std::string unescaped;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      unescaped += value[i];
      continue;
    }
    if (++i == value.size()) return std::nullopt;
    switch (value[i]) {
      case 's': unescaped += ' '; break;
      case 'n': unescaped += '\n'; break;
      case 't': unescaped += '\t'; break;
      case 'r': unescaped += '\r'; break;
      case '\\': unescaped += '\\'; break;
      default: return std::nullopt;
    }
  }
  std::vector<std::string> argv;
  std::string cur;
  bool in_arg = false, quoted = false;
  for (std::size_t i = 0; i < unescaped.size(); ++i) {
    char c = unescaped[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\') {
        if (++i == unescaped.size()) return std::nullopt;
        char e = unescaped[i];
        if (e != '"' && e != '`' && e != '$' && e != '\\') return std::nullopt;
        cur += e;
      } else {
        cur += c;
      }
    } else if (c == ' ') {
      if (in_arg) argv.push_back(cur);
      cur.clear();
      in_arg = false;
    } else if (c == '"') {
      quoted = in_arg = true;
    } else {
      cur += c;
      in_arg = true;
    }
  }
  if (quoted) return std::nullopt;
  if (in_arg) argv.push_back(cur);
  for (auto& a : argv) {
    std::string out;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i] == '%' && i + 1 < a.size() && a[i + 1] == '%') ++i;
      out += a[i];
    }
    a = out;
  }
  return argv;
}

// The value of the first "Exec=" line of a desktop entry.
inline std::string exec_line_of(const std::string& entry) {
  std::istringstream in(entry);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Exec=", 0) == 0) return line.substr(5);
  return {};
}

}  // namespace fw::plugins::testing
