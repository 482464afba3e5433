/*
 * Builds and edits freedesktop key files as plain text. `escape_value`, `quote_argument` and
 * `exec_value` turn an argument vector into an Exec value. The lookup and edit functions split the
 * text with `lines_of`, track the current section header, and match "key=value" lines through
 * `key_of`. `set` rebuilds the file from each line's original byte range, so untouched lines keep
 * their exact text, except that a last line without a break gains one.
 */
#include "framework/plugins/desktop_entry.hpp"

#include <utility>

namespace fw::plugins::desktop_entry {

std::string escape_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case ' ':
        // Only a blank at index 0 becomes \s: " a b" gives "\sa b", and later blanks stay literal.
        out += i == 0 ? "\\s" : " ";
        break;
      default: out += c;
    }
  }
  return out;
}

std::string quote_argument(std::string_view arg) {
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  // For example, "my app" holds a blank and becomes "\"my app\""; "/usr/bin/x" stays bare; an
  // empty argument becomes "\"\"".
  bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  std::string out;
  if (quote) out += '"';
  for (char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    // A % is doubled whether or not the argument is quoted, so "50%" becomes "50%%".
    if (c == '%') out += '%';
    out += c;
  }
  if (quote) out += '"';
  return out;
}

std::string exec_value(const std::vector<std::string>& argv, std::string_view field_code) {
  std::string line;
  for (const auto& arg : argv) {
    if (!line.empty()) line += ' ';
    line += quote_argument(arg);
  }
  if (!field_code.empty()) {
    // For example, argv {"/opt/a b/app"} with "%u" gives "\"/opt/a b/app\" %u" before escaping.
    if (!line.empty()) line += ' ';
    line += field_code;
  }
  // The quoting rule comes first, the string escape last: a backslash inside a
  // quoted argument ends up as four.
  return escape_value(line);
}

namespace {

struct Line {
  std::string_view text;
  std::size_t begin;
  // `begin` and `end` are byte offsets into the whole text; `set` copies that range verbatim, line
  // break included.
  std::size_t end;  // one past the line break, if any
};

std::vector<Line> lines_of(std::string_view text) {
  std::vector<Line> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(pos, (nl == std::string_view::npos ? text.size() : nl) - pos);
    // A CRLF line loses its '\r' only in `text`; the byte range still covers it.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back({line, pos, end});
    pos = end;
  }
  return lines;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::string_view> section_name(std::string_view line) {
  line = trim(line);
  // "[Desktop Entry]" yields "Desktop Entry"; blanks around the brackets are trimmed, but those
  // inside are kept.
  if (line.size() >= 2 && line.front() == '[' && line.back() == ']') return line.substr(1, line.size() - 2);
  return std::nullopt;
}

// The key of a "key=value" line, or none for comments and other lines.
std::optional<std::string_view> key_of(std::string_view line, std::string_view* value = nullptr) {
  // Only the first '=' splits, so a value may contain '='; " Exec = x " yields key "Exec" and
  // value "x".
  std::string_view t = trim(line);
  if (t.empty() || t.front() == '#') return std::nullopt;
  std::size_t eq = t.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  if (value) *value = trim(t.substr(eq + 1));
  return trim(t.substr(0, eq));
}

}  // namespace

std::vector<std::string> get_all(std::string_view text, std::string_view section, std::string_view key) {
  std::vector<std::string> values;
  bool inside = false;
  for (const auto& line : lines_of(text)) {
    if (auto name = section_name(line.text)) {
      // A repeated header for the same section turns `inside` back on, so its keys are collected
      // too.
      inside = *name == section;
      continue;
    }
    std::string_view value;
    // Comments and lines without '=' give none, which never equals `key`.
    if (inside && key_of(line.text, &value) == key) values.emplace_back(value);
  }
  return values;
}

std::optional<std::string> get(std::string_view text, std::string_view section, std::string_view key) {
  auto values = get_all(text, section, key);
  if (values.empty()) return std::nullopt;
  return std::move(values.front());
}

std::string set(std::string_view text, std::string_view section, std::string_view key,
                std::optional<std::string_view> value) {
  auto lines = lines_of(text);
  std::string out;
  bool inside = false;
  bool seen_section = false;
  bool done = false;
  // `put_value` is only called when `value` is set; `done` makes later occurrences of the key get
  // dropped instead of rewritten.
  auto put_value = [&] {
    out.append(key).append("=").append(*value).append("\n");
    done = true;
  };
  for (const auto& line : lines) {
    if (auto name = section_name(line.text)) {
      // Leaving the target section without having met the key puts the new line at the end of that
      // section, just before the next header.
      if (inside && !done && value) put_value();  // the key was missing from its section
      inside = *name == section;
      seen_section = seen_section || inside;
    } else if (inside && key_of(line.text) == key) {
      if (!done && value) put_value();
      // Every matching line in the target section is skipped: the first is replaced when a value
      // is given, repeats collapse into it, and with none all of them are removed.
      continue;  // replaced, removed, or a repeat of the key
    }
    out.append(text.substr(line.begin, line.end - line.begin));
    // Makes every copied line end in '\n', including a last line that had none.
    if (out.back() != '\n') out += '\n';
  }
  // Reached when the target section is the last one, so the key goes at the end of the file, or
  // when the section never appeared.
  if (value && !done) {
    if (!seen_section) {
      // For example, `set("", "Default Applications", "x-scheme-handler/foo", "a.desktop")` yields
      // "[Default Applications]\nx-scheme-handler/foo=a.desktop\n"; non-empty earlier text gets a
      // blank line before the header.
      if (!out.empty() && out != "\n") out += '\n';
      out.append("[").append(section).append("]\n");
    }
    put_value();
  }
  return out;
}

}  // namespace fw::plugins::desktop_entry
