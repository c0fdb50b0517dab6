#!/usr/bin/env python3
"""Draws the skin's pictures (flat shapes, anti-aliased) and writes them as PNG files.

Usage: make_pictures.py OUTPUT_FOLDER
Only the standard library is used, so the pictures can be made again anywhere.
"""
import math
import os
import struct
import sys
import zlib


class Canvas:
    def __init__(self, w, h):
        self.w, self.h = w, h
        self.px = [[(0, 0, 0, 0)] * w for _ in range(h)]

    def blend(self, x, y, color, cover):
        if not (0 <= x < self.w and 0 <= y < self.h) or cover <= 0:
            return
        r, g, b, a = color
        a = a * min(cover, 1.0) / 255.0
        dr, dg, db, da = self.px[y][x]
        da /= 255.0
        oa = a + da * (1 - a)
        if oa <= 0:
            return
        mix = lambda s, d: (s * a + d * da * (1 - a)) / oa
        self.px[y][x] = (round(mix(r, dr)), round(mix(g, dg)), round(mix(b, db)), round(oa * 255))

    def shape(self, inside, color, box=None):
        """Fills where inside(x, y) holds, 4x4 samples per pixel."""
        x0, y0, x1, y1 = box or (0, 0, self.w, self.h)
        for y in range(max(0, int(y0)), min(self.h, int(math.ceil(y1)) + 1)):
            for x in range(max(0, int(x0)), min(self.w, int(math.ceil(x1)) + 1)):
                hits = sum(1 for sy in range(4) for sx in range(4)
                           if inside(x + (sx + 0.5) / 4, y + (sy + 0.5) / 4))
                self.blend(x, y, color, hits / 16.0)

    def rect(self, x0, y0, x1, y1, color, radius=0):
        def inside(x, y):
            if not (x0 <= x <= x1 and y0 <= y <= y1):
                return False
            cx = min(max(x, x0 + radius), x1 - radius)
            cy = min(max(y, y0 + radius), y1 - radius)
            return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2
        self.shape(inside, color, (x0, y0, x1, y1))

    def circle(self, cx, cy, r, color, hole=0):
        self.shape(lambda x, y: hole ** 2 <= (x - cx) ** 2 + (y - cy) ** 2 <= r ** 2, color,
                   (cx - r, cy - r, cx + r, cy + r))

    def line(self, ax, ay, bx, by, width, color):
        def inside(x, y):
            dx, dy = bx - ax, by - ay
            t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / float(dx * dx + dy * dy)))
            return (x - ax - t * dx) ** 2 + (y - ay - t * dy) ** 2 <= (width / 2.0) ** 2
        pad = width
        self.shape(inside, color, (min(ax, bx) - pad, min(ay, by) - pad, max(ax, bx) + pad, max(ay, by) + pad))

    def polygon(self, points, color):
        def inside(x, y):
            c = False
            n = len(points)
            for i in range(n):
                (xa, ya), (xb, yb) = points[i], points[(i + 1) % n]
                if (ya > y) != (yb > y) and x < (xb - xa) * (y - ya) / (yb - ya) + xa:
                    c = not c
            return c
        xs = [p[0] for p in points]
        ys = [p[1] for p in points]
        self.shape(inside, color, (min(xs), min(ys), max(xs), max(ys)))

    def png(self):
        raw = b"".join(b"\x00" + bytes(v for p in row for v in p) for row in self.px)
        chunk = lambda t, d: struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xFFFFFFFF)
        return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", self.w, self.h, 8, 6, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def hexcolor(s, alpha=255):
    return (int(s[0:2], 16), int(s[2:4], 16), int(s[4:6], 16), alpha)


WHITE = (255, 255, 255, 255)
BLUE = hexcolor("2B6CB0")
SKY = hexcolor("3B8FE6")
GREEN = hexcolor("2F9E5B")
ORANGE = hexcolor("E8883A")
PURPLE = hexcolor("7A5AC8")
GREY = hexcolor("8A96A3")


def app_icon(size):
    c = Canvas(size, size)
    s = size / 64.0
    c.rect(2 * s, 2 * s, 62 * s, 62 * s, BLUE, radius=12 * s)
    # A screen with a circular arrow: the system put back in place.
    c.rect(14 * s, 16 * s, 50 * s, 42 * s, WHITE, radius=3 * s)
    c.rect(17 * s, 19 * s, 47 * s, 39 * s, BLUE)
    c.rect(27 * s, 42 * s, 37 * s, 47 * s, WHITE)
    c.rect(21 * s, 47 * s, 43 * s, 50 * s, WHITE, radius=1.5 * s)
    c.circle(32 * s, 29 * s, 7.5 * s, WHITE, hole=5 * s)
    c.rect(32 * s, 19 * s, 41 * s, 29 * s, BLUE)
    c.polygon([(32 * s, 17.5 * s), (38 * s, 21.5 * s), (32 * s, 25.5 * s)], WHITE)
    return c


def windows_flag(size, modern):
    c = Canvas(size, size)
    s = size / 48.0
    if modern:
        # Four flat panes in perspective, one colour.
        color = hexcolor("1E88E5")
        c.polygon([(6 * s, 10 * s), (21 * s, 8 * s), (21 * s, 23 * s), (6 * s, 23 * s)], color)
        c.polygon([(23 * s, 7.7 * s), (42 * s, 5 * s), (42 * s, 23 * s), (23 * s, 23 * s)], color)
        c.polygon([(6 * s, 25 * s), (21 * s, 25 * s), (21 * s, 40 * s), (6 * s, 38 * s)], color)
        c.polygon([(23 * s, 25 * s), (42 * s, 25 * s), (42 * s, 43 * s), (23 * s, 40.3 * s)], color)
    else:
        # Four rounded panes in four colours.
        c.rect(6 * s, 8 * s, 23 * s, 23 * s, hexcolor("E5533D"), radius=3 * s)
        c.rect(25 * s, 8 * s, 42 * s, 23 * s, hexcolor("5DB446"), radius=3 * s)
        c.rect(6 * s, 25 * s, 23 * s, 40 * s, hexcolor("2F8FE0"), radius=3 * s)
        c.rect(25 * s, 25 * s, 42 * s, 40 * s, hexcolor("F3B71A"), radius=3 * s)
    return c


def lock_icon():
    c = Canvas(19, 16)
    c.circle(9.5, 6, 4.5, GREY, hole=2.8)
    c.rect(4, 6, 15, 9, (0, 0, 0, 0))
    c.rect(3, 6.5, 16, 15.5, GREY, radius=1.5)
    c.circle(9.5, 10.5, 1.6, WHITE)
    c.rect(8.9, 10.5, 10.1, 13.5, WHITE)
    return c


def glyph(kind):
    c = Canvas(16, 16)
    if kind == "close":
        c.line(3.5, 3.5, 12.5, 12.5, 1.8, WHITE)
        c.line(12.5, 3.5, 3.5, 12.5, 1.8, WHITE)
    elif kind == "min":
        c.rect(3, 7.5, 13, 9.2, WHITE)
    elif kind == "menu":
        for y in (3.5, 7.2, 10.9):
            c.rect(2.5, y, 13.5, y + 1.7, WHITE, radius=0.8)
    return c


def tile(kind, color):
    """A 56x56 white picture for a big main-page button."""
    c = Canvas(56, 56)
    if kind == "reinstall":
        c.rect(6, 8, 50, 38, WHITE, radius=3)
        c.rect(10, 12, 46, 34, color)
        c.rect(24, 38, 32, 44, WHITE)
        c.rect(16, 44, 40, 48, WHITE, radius=2)
        c.circle(28, 23, 7, WHITE, hole=4.6)
        c.rect(28, 14, 37, 23, color)
        c.polygon([(28, 13), (34, 16.5), (28, 20)], WHITE)
    elif kind == "udisk":
        c.rect(18, 4, 38, 18, WHITE, radius=2)
        c.rect(22, 8, 26, 12, color)
        c.rect(30, 8, 34, 12, color)
        c.rect(12, 18, 44, 52, WHITE, radius=5)
        c.circle(28, 36, 6, color)
        c.polygon([(28, 26), (33, 33), (23, 33)], color)
    elif kind == "backup":
        c.rect(8, 10, 48, 24, WHITE, radius=3)
        c.rect(8, 30, 48, 44, WHITE, radius=3)
        c.circle(40, 17, 2.5, color)
        c.circle(40, 37, 2.5, color)
        c.rect(13, 15.5, 30, 18.5, color)
        c.rect(13, 35.5, 30, 38.5, color)
    elif kind == "tools":
        c.line(14, 42, 34, 22, 7, WHITE)
        c.circle(37, 19, 10, WHITE, hole=5)
        c.polygon([(37, 19), (52, 12), (52, 4), (44, 4)], (0, 0, 0, 0))
        c.shape(lambda x, y: (x - 37) ** 2 + (y - 19) ** 2 < 36 or (x > 38 and y < 18 and x - 38 > 18 - y - 4),
                (0, 0, 0, 0))
    return c


def tab_underline():
    c = Canvas(8, 32)
    c.rect(0, 29, 8, 32, BLUE)
    return c


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "."
    os.makedirs(out, exist_ok=True)
    pictures = {
        "skin_icon_app.png": app_icon(64),
        "skin_icon_app_small.png": app_icon(24),
        "skin_icon_win7.png": windows_flag(48, False),
        "skin_icon_win10.png": windows_flag(48, True),
        "skin_icon_password_hint.png": lock_icon(),
        "skin_btn_close.png": glyph("close"),
        "skin_btn_min.png": glyph("min"),
        "skin_btn_menu.png": glyph("menu"),
        "skin_tile_reinstall.png": tile("reinstall", SKY),
        "skin_tile_udisk.png": tile("udisk", GREEN),
        "skin_tile_backup.png": tile("backup", ORANGE),
        "skin_tile_tools.png": tile("tools", PURPLE),
        "skin_blank.png": Canvas(1, 1),
        "skin_tab_underline.png": tab_underline(),
    }
    for name, canvas in pictures.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(canvas.png())


if __name__ == "__main__":
    main()
