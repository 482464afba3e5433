# Writes a C++ source that holds the page scripts as static character data.
# Run as: cmake -DOUT=<file.cpp> -DNAMES=<n1;n2;...> -DFILES=<f1;f2;...> -P embed.cmake
# Each file becomes string literals of \xNN escapes, so any byte survives
# unchanged and no delimiter can clash with the script text.

list(LENGTH NAMES count)
list(LENGTH FILES file_count)
if(count EQUAL 0 OR NOT count EQUAL file_count)
  message(FATAL_ERROR "embed.cmake: ${count} names but ${file_count} files")
endif()

string(REPEAT "[0-9a-f]" 64 line_of_hex)  # 32 bytes per source line

set(texts "")
set(views "")
set(order "")
foreach(name file IN ZIP_LISTS NAMES FILES)
  file(READ "${file}" hex HEX)
  string(REGEX REPLACE "(${line_of_hex})" "\\1\n" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" hex "${hex}")
  string(REGEX REPLACE "([^\n]+)" "    \"\\1\"" hex "${hex}")
  string(STRIP "${hex}" hex)
  string(APPEND texts "constexpr char ${name}_text[] =\n    ${hex}\n    \"\";\n\n")
  string(APPEND views "constexpr std::string_view ${name}{${name}_text, sizeof(${name}_text) - 1};\n")
  string(APPEND order "${name}, ")
endforeach()

file(WRITE "${OUT}.tmp" "// Generated from the page scripts in framework/js at build time; do not edit.
#include \"framework/js/page_scripts.hpp\"

#include <array>

namespace fw::page_scripts {
namespace {

${texts}}  // namespace

${views}
namespace {
constexpr std::array<std::string_view, ${count}> in_order{${order}};
}  // namespace

std::span<const std::string_view, ${count}> all() noexcept { return in_order; }

}  // namespace fw::page_scripts
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
