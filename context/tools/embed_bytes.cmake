# Writes a C++ source that holds one file's bytes as a static array.
# Run as: cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DFUNCTION=<name> -P embed_bytes.cmake
# The source defines `std::span<const std::uint8_t> context::embedded::<name>() noexcept`,
# declared in context/embedded.hpp.

foreach(var INPUT OUTPUT FUNCTION)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_bytes.cmake: -D${var}=... is required")
  endif()
endforeach()

file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
if(hex_length EQUAL 0)
  message(FATAL_ERROR "embed_bytes.cmake: ${INPUT} is empty")
endif()
math(EXPR size "${hex_length} / 2")

string(REPEAT "[0-9a-f]" 32 line_of_hex)  # 16 bytes per source line
string(REGEX REPLACE "(${line_of_hex})" "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
string(REGEX REPLACE "([^\n]+)" "    \\1" hex "${hex}")
string(STRIP "${hex}" hex)

get_filename_component(input_name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp" "// Generated at build time from ${input_name}; do not edit.
#include \"context/embedded.hpp\"

namespace context::embedded {
namespace {

constexpr std::uint8_t kBytes[${size}] = {
    ${hex}
};

}  // namespace

std::span<const std::uint8_t> ${FUNCTION}() noexcept { return kBytes; }

}  // namespace context::embedded
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
