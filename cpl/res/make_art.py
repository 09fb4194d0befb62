#!/usr/bin/env python3
"""Draws the program's artwork: the 170 x 70 logo with an alpha channel
(logo.png) and the icons of the program and the applet (PNG-compressed .ico
images). Run from this folder; the results are checked in beside it."""
import math
import struct
import sys
import zlib


def png(width, height, pixel):
    """RGBA PNG of pixel(x, y) -> (r, g, b, a)."""
    raw = bytearray()
    for y in range(height):
        raw.append(0)
        for x in range(width):
            raw.extend(pixel(x, y))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def clamp(v):
    return max(0, min(255, int(round(v))))


def wave_mark(size):
    """A round badge with a sound wave, soft-edged, for icons."""
    def pixel(x, y):
        cx = cy = (size - 1) / 2.0
        r = size * 0.46
        d = math.hypot(x - cx, y - cy)
        edge = clamp((r - d + 0.5) * 255)
        if edge == 0:
            return (0, 0, 0, 0)
        t = (x - cx) / r
        wave = cy + math.sin(t * math.pi * 2.0) * r * 0.35
        on_wave = abs(y - wave) < max(1.0, size * 0.06)
        if on_wave and abs(t) < 0.8:
            return (250, 250, 250, edge)
        shade = 0.55 + 0.45 * (1 - d / r)
        return (clamp(20 * shade), clamp(110 * shade), clamp(200 * shade), edge)
    return png(size, size, pixel)


def logo():
    """170 x 70: a badge and three bars fading out to transparency."""
    w, h = 170, 70

    def pixel(x, y):
        cx, cy, r = 35, 35, 30
        d = math.hypot(x - cx, y - cy)
        if d < r + 1:
            a = clamp((r - d + 0.5) * 255)
            t = (x - cx) / r
            wave = cy + math.sin(t * math.pi * 2.0) * r * 0.35
            if abs(y - wave) < 2.2 and abs(t) < 0.8:
                return (255, 255, 255, a)
            return (20, 110, 200, a)
        for i, top in enumerate((14, 30, 46)):
            if 75 <= x < 165 and top <= y < top + 10:
                fade = 1 - (x - 75) / 90.0
                return (30 + 40 * i, 90 + 30 * i, 180, clamp(255 * fade))
        return (0, 0, 0, 0)
    return png(w, h, pixel)


def ico(sizes):
    images = [wave_mark(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for s, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(images)


if __name__ == "__main__":
    target = sys.argv[1] if len(sys.argv) > 1 else "."
    with open(f"{target}/logo.png", "wb") as f:
        f.write(logo())
    with open(f"{target}/panel.ico", "wb") as f:
        f.write(ico([16, 32, 48, 256]))
    with open(f"{target}/applet.ico", "wb") as f:
        f.write(ico([16, 24, 32, 48, 64, 128, 256]))
