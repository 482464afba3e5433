#!/usr/bin/env python3
"""Decodes a PNG into raw 8-bit RGBA and writes it as a C++ array.

    png_to_rgba.py <input.png> <output.cpp> <function> <width> <height>

The source defines `std::span<const std::uint8_t, W*H*4> context::embedded::<function>()`,
declared in context/embedded.hpp. Takes non-interlaced 8-bit RGB or RGBA
images (what icons/make_icons.py writes) and refuses anything else, or an image
of another size, so that a changed icon cannot slip into the build unnoticed.
"""

import os
import struct
import sys
import zlib


def fail(message):
    sys.exit(f"png_to_rgba: {message}")


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def decode(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        fail("not a PNG file")
    pos, header, idat = 8, None, bytearray()
    while pos < len(data):
        if pos + 12 > len(data):
            fail("truncated chunk")
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        if len(body) != length or zlib.crc32(kind + body) & 0xFFFFFFFF != crc:
            fail(f"bad chunk {kind!r}")
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
        elif kind[0] & 0x20 == 0:
            fail(f"unknown critical chunk {kind!r}")
    if header is None:
        fail("no IHDR")
    width, height, depth, colour, compression, filtering, interlace = header
    if depth != 8 or colour not in (2, 6) or compression or filtering or interlace:
        fail("only non-interlaced 8-bit RGB or RGBA images are supported")
    channels = 4 if colour == 6 else 3
    stride = width * channels
    raw = zlib.decompress(bytes(idat))
    if len(raw) != height * (stride + 1):
        fail("image data has the wrong length")

    out = bytearray()
    prev = bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        ftype = raw[start]
        row = bytearray(raw[start + 1:start + 1 + stride])
        if ftype > 4:
            fail(f"unknown filter {ftype} in row {y}")
        for x in range(stride):
            a = row[x - channels] if x >= channels else 0
            b = prev[x]
            c = prev[x - channels] if x >= channels else 0
            pred = (0, a, b, (a + b) // 2, paeth(a, b, c))[ftype]
            row[x] = (row[x] + pred) & 0xFF
        if channels == 4:
            out += row
        else:
            for x in range(width):
                out += row[3 * x:3 * x + 3] + b"\xff"
        prev = row
    return width, height, bytes(out)


def main():
    if len(sys.argv) != 6:
        fail("usage: png_to_rgba.py <input.png> <output.cpp> <function> <width> <height>")
    src, dst, function = sys.argv[1:4]
    want_w, want_h = int(sys.argv[4]), int(sys.argv[5])
    with open(src, "rb") as f:
        width, height, rgba = decode(f.read())
    if (width, height) != (want_w, want_h):
        fail(f"{src} is {width}x{height}, expected {want_w}x{want_h}")

    lines = []
    for i in range(0, len(rgba), 16):
        lines.append("    " + " ".join(f"0x{b:02x}," for b in rgba[i:i + 16]))
    size = len(rgba)
    text = (f"// Generated at build time from {os.path.basename(src)}; do not edit.\n"
            "#include \"context/embedded.hpp\"\n\n"
            "namespace context::embedded {\n"
            "namespace {\n\n"
            f"constexpr std::uint8_t kPixels[{size}] = {{\n"
            + "\n".join(lines) +
            "\n};\n\n"
            "}  // namespace\n\n"
            f"std::span<const std::uint8_t, {size}> {function}() noexcept {{ return kPixels; }}\n\n"
            "}  // namespace context::embedded\n")
    tmp = dst + ".tmp"
    with open(tmp, "w", encoding="ascii") as f:
        f.write(text)
    os.replace(tmp, dst)


if __name__ == "__main__":
    main()
