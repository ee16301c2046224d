#!/usr/bin/env python3
"""Draws the placeholder application icons into config/icons/.

The mark is a violet rounded square with a white "T". Replace the files with the
product's artwork when it exists; the build only needs icon.ico to hold a 16-pixel
image (the default window icon is taken from it) and 512x512.png to be a 512-pixel
RGBA PNG (the secondary windows' icon).

    python3 tools/icons/make_placeholder_icons.py
"""
import os
import struct
import zlib

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "config", "icons")
VIOLET = (124, 92, 255)


def draw(size):
    """RGBA rows from the top, 4x supersampled so edges are smooth."""
    ss = 4
    radius = size * 0.2
    bar_top, bar_bottom = 0.22, 0.36
    bar_left, bar_right = 0.2, 0.8
    stem_left, stem_right = 0.42, 0.58
    stem_bottom = 0.8
    pixels = []
    for y in range(size):
        row = []
        for x in range(size):
            inside = white = 0
            for sy in range(ss):
                for sx in range(ss):
                    px = x + (sx + 0.5) / ss
                    py = y + (sy + 0.5) / ss
                    cx = min(max(px, radius), size - radius)
                    cy = min(max(py, radius), size - radius)
                    if (px - cx) ** 2 + (py - cy) ** 2 > radius ** 2:
                        continue
                    inside += 1
                    u, v = px / size, py / size
                    if (bar_top <= v <= bar_bottom and bar_left <= u <= bar_right) or (
                        bar_top <= v <= stem_bottom and stem_left <= u <= stem_right
                    ):
                        white += 1
            total = ss * ss
            if inside == 0:
                row.append((0, 0, 0, 0))
                continue
            t = white / inside
            rgb = tuple(round(c * (1 - t) + 255 * t) for c in VIOLET)
            row.append(rgb + (round(255 * inside / total),))
        pixels.append(row)
    return pixels


def png(pixels):
    size = len(pixels)
    raw = b"".join(b"\x00" + bytes(c for p in row for c in p) for row in pixels)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
        + chunk(b"IDAT", zlib.compress(raw, 9))
        + chunk(b"IEND", b"")
    )


def bmp_entry(pixels):
    """A 32-bit ICO image: BITMAPINFOHEADER (double height), BGRA rows from the bottom, AND mask."""
    size = len(pixels)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    xor = b"".join(bytes((b, g, r, a)) for row in reversed(pixels) for (r, g, b, a) in row)
    mask_row = ((size + 31) // 32) * 4
    mask = b"\x00" * (mask_row * size)
    return header + xor + mask


def ico(images):
    """`images`: (size, bytes) pairs."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    body = b""
    for size, data in images:
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset + len(body))
        body += data
    return out + body


def icns(entries):
    body = b"".join(kind + struct.pack(">I", len(data) + 8) + data for kind, data in entries)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def main():
    os.makedirs(OUT, exist_ok=True)
    drawn = {s: draw(s) for s in (16, 24, 32, 48, 64, 128, 256)}
    # Every hicolor size the desktop installs (cmake/Install.cmake).
    for s in (16, 24, 32, 48, 64, 128, 256):
        with open(os.path.join(OUT, f"{s}x{s}.png"), "wb") as f:
            f.write(png(drawn[s]))
    # The secondary windows' icon, compiled into the program.
    with open(os.path.join(OUT, "512x512.png"), "wb") as f:
        f.write(png(draw(512)))
    # The 16-pixel image is stored uncompressed so the build can read it without a PNG decoder.
    images = [(16, bmp_entry(drawn[16]))] + [(s, png(drawn[s])) for s in (24, 32, 48, 64, 256)]
    with open(os.path.join(OUT, "icon.ico"), "wb") as f:
        f.write(ico(images))
    with open(os.path.join(OUT, "icon.icns"), "wb") as f:
        f.write(icns([(b"ic07", png(drawn[128])), (b"ic08", png(drawn[256]))]))


if __name__ == "__main__":
    main()
