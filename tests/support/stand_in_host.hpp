// A stand-in host program that records how it was run, and the reading back of
// that record: shared by the in-process connection tests and the end-to-end
// tests, which both check the argument lists the app passed.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace stand_in_host {

// Shell lines that append the program's arguments to "$HOME/host-args", one per
// line, with a blank line after each run.
inline constexpr const char* kRecordArgs =
    "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$HOME/host-args\"; done; echo >> \"$HOME/host-args\"\n";

// The argument lists of every run, in order, from the text of "host-args".
inline std::vector<std::vector<std::string>> runs_of(const std::string& recorded) {
  std::vector<std::vector<std::string>> runs(1);
  std::istringstream in(recorded);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) {
      runs.emplace_back();
    } else {
      runs.back().push_back(line);
    }
  }
  runs.pop_back();
  return runs;
}

}  // namespace stand_in_host
