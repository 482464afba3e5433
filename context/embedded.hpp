// Data embedded into the binary at build time (generated sources, see
// CMakeLists.txt in this folder). All of it is static and referenced in place.
#pragma once

#include <cstdint>
#include <span>

namespace context::embedded {

// shell/index.html, the boot page, compressed with Brotli at best quality.
std::span<const std::uint8_t> boot_page_brotli() noexcept;

// icons/32x32.png decoded to 8-bit RGBA, rows top to bottom.
inline constexpr std::uint32_t kDefaultIconSide = 32;
std::span<const std::uint8_t, kDefaultIconSide * kDefaultIconSide * 4> default_icon_rgba() noexcept;

}  // namespace context::embedded
