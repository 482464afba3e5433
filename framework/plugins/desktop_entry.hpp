// Writing and editing the key files of the freedesktop.org desktop entry and
// MIME application specifications (autostart entries, scheme handlers).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fw::plugins::desktop_entry {

// A value of type string: backslash, line feed, tab and carriage return
// escaped, a leading blank written as \s.
std::string escape_value(std::string_view value);

// One argument of an Exec key, before escape_value: quoted in double quotes
// when it is empty or holds a reserved character, with ", `, $ and \ escaped
// inside the quotes; a literal % doubled so it is no field code.
std::string quote_argument(std::string_view arg);

// The value of an Exec key for this argument vector, escaped as a string
// value, ready to follow "Exec=". `field_code` (such as "%u") is appended as is.
std::string exec_value(const std::vector<std::string>& argv, std::string_view field_code = {});

// The raw value of `key` in `[section]` of a key file, or none.
std::optional<std::string> get(std::string_view text, std::string_view section, std::string_view key);

// Every raw value of `key` in `[section]`, in file order (a key given twice,
// or a section given twice, yields more than one).
std::vector<std::string> get_all(std::string_view text, std::string_view section, std::string_view key);

// The key file with `key` in `[section]` set to `value` (the section is added
// when missing), or removed when `value` is none. Every other line is kept.
std::string set(std::string_view text, std::string_view section, std::string_view key,
                std::optional<std::string_view> value);

}  // namespace fw::plugins::desktop_entry
