// Semantic versions (semver 2.0.0): strict parsing, canonical text, precedence.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace util {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  // Pre-release identifiers without the leading '-', e.g. "alpha.1"; empty when absent.
  std::string pre;
  // Build metadata without the leading '+'; empty when absent. Ignored by precedence.
  std::string build;

  friend bool operator==(const Version&, const Version&) = default;
};

// Parses a version strictly: three numeric parts without leading zeros and
// within 64 bits, dot-separated pre-release and build identifiers made of
// [0-9A-Za-z-], non-empty, numeric pre-release identifiers without leading
// zeros. No surrounding whitespace, no "v" prefix.
std::optional<Version> parse_version(std::string_view text);

std::string to_string(const Version& v);

// Orders by precedence: build metadata is ignored, a version with a
// pre-release ranks below the same version without one.
std::strong_ordering compare_precedence(const Version& a, const Version& b);

}  // namespace util
