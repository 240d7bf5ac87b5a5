#!/usr/bin/env python3
"""Draws Pagesentry's icon: a magnifying glass lying on a sheet of squared paper.

Writes app/icons/pagesentry.xpm (the picture the program builds in) and
app/icons/pagesentry.png (the same pixels, for icon themes), 32 x 32 with at most 256
colours and a transparent background. The picture is a small scene in continuous
coordinates, painted back to front at 8 x 8 points per pixel and averaged; the output
is byte for byte the same on every run, so both files can be regenerated and compared.

    scripts/draw-icon.py                 write both files
    scripts/draw-icon.py --check         exit 1 if either file differs from what it would write
    scripts/draw-icon.py --preview FILE  also write an enlarged PNG to look at
"""

import argparse
import math
import struct
import sys
import zlib
from pathlib import Path

SIZE = 32
SUBSAMPLES = 8  # points per pixel along each axis; 64 per pixel smooth the round edges
MAX_COLOURS = 256  # the icon is a 256-colour picture; one entry goes to transparency

# The sheet: pixel columns LEFT..RIGHT-1, rows TOP..BOTTOM-1, its top right corner folded
# down along a 45 degree line FOLD pixels long. Grid lines every GRID pixels.
LEFT, RIGHT, TOP, BOTTOM = 1, 23, 1, 29
FOLD = 6
GRID = 4

# The glass: its centre on a pixel corner, the handle pointing to the bottom right corner.
CENTRE = (14, 15)
RIM_OUTER, RIM_INNER = 8.8, 6.2
OUTLINE = 0.9  # width of the dark line round the rim and the handle
FERRULE_END = 11.8  # distance from the centre where the metal collar gives way to the grip
HANDLE_END = 20.6
FERRULE_HALF_WIDTH, GRIP_HALF_WIDTH = 1.9, 2.2
SHADOW_OFFSET = 1.4  # how far the glass's shadow falls on the paper, down and right

PAPER = (255, 255, 255)
GRID_LINE = (150, 190, 235)
SHEET_EDGE = (70, 76, 88)
SHEET_SHADOW = (128, 128, 128)
FOLD_LIGHT, FOLD_DARK = (236, 236, 236), (196, 196, 200)
GLASS_TINT = (165, 208, 245)
GLASS_TINT_LEAST, GLASS_TINT_MOST = 0.2, 0.6  # upper left to lower right
SHADOW_AMOUNT = 0.22
GLASS_EDGE = (28, 32, 44)
RIM_DARK, RIM_LIGHT = (40, 50, 68), (150, 166, 190)
FERRULE_DARK, FERRULE_LIGHT = (74, 78, 86), (222, 226, 232)
GRIP_DARK, GRIP_LIGHT = (40, 20, 10), (176, 92, 52)
HIGHLIGHT = (255, 255, 255)

# Light falls from the upper left and a little from the top, towards the viewer.
_light = (-0.55, -0.9, 1.3)
_n = math.sqrt(sum(c * c for c in _light))
LIGHT = tuple(c / _n for c in _light)

# Seen through the lens the grid is half as large again: lines LENS_LINE pixels wide every
# LENS_GRID pixels, on whole pixels so they stay crisp, the lens centre in the middle of a
# cell. (Magnifying the sheet's own lines would smear them over pixel borders.)
LENS_GRID, LENS_LINE = 6, 1

AXIS = (math.sqrt(0.5), math.sqrt(0.5))  # from the lens centre towards the handle's end
ACROSS = (AXIS[1], -AXIS[0])  # perpendicular to the handle, pointing up and right

# Characters for the XPM pixel codes: printable, without the quote and the backslash that
# would need escaping inside a C string, and without the space kept for transparency.
CODE_CHARS = "".join(chr(c) for c in range(33, 127) if chr(c) not in "\"\\")


def mix(a, b, t):
    return tuple(x + (y - x) * t for x, y in zip(a, b))


def shade(dark, light, normal):
    """Colour of a lit surface: ambient plus diffuse between DARK and LIGHT, then a
    specular glint towards white."""
    diffuse = max(0.0, sum(n * l for n, l in zip(normal, LIGHT)))
    colour = mix(dark, light, 0.15 + 0.85 * diffuse)
    # Blinn specular with the viewer straight in front.
    half = (LIGHT[0], LIGHT[1], LIGHT[2] + 1.0)
    hn = math.sqrt(sum(c * c for c in half))
    shine = max(0.0, sum(n * h / hn for n, h in zip(normal, half))) ** 24
    return mix(colour, HIGHLIGHT, 0.8 * shine)


def tube_normal(offset, half_width, direction):
    """Surface normal of a round bar seen from above, OFFSET from its middle line along
    the in-plane DIRECTION perpendicular to the bar."""
    t = max(-1.0, min(1.0, offset / half_width))
    z = math.sqrt(1.0 - t * t)
    return (direction[0] * t, direction[1] * t, z)


def in_sheet(x, y):
    if not (LEFT <= x < RIGHT and TOP <= y < BOTTOM):
        return False
    return x - (RIGHT - FOLD) <= y - TOP  # beyond the fold line the corner is gone


def in_fold(x, y):
    return x >= RIGHT - FOLD and y < TOP + FOLD and x - (RIGHT - FOLD) <= y - TOP


def glass_covers(x, y):
    """Whether the lens ring or the handle lies over point (x, y)."""
    dx, dy = x - CENTRE[0], y - CENTRE[1]
    if dx * dx + dy * dy < RIM_OUTER * RIM_OUTER:
        return True
    along = dx * AXIS[0] + dy * AXIS[1]
    across = dx * ACROSS[0] + dy * ACROSS[1]
    return RIM_OUTER - 1 <= along <= HANDLE_END and abs(across) < GRIP_HALF_WIDTH


def paper(x, y):
    """Colour of the sheet at (x, y), or None off the sheet."""
    if not in_sheet(x, y):
        return None
    px, py = math.floor(x), math.floor(y)
    on_edge = px in (LEFT, RIGHT - 1) or py in (TOP, BOTTOM - 1)
    # The folded edge: within a pixel's width of the 45 degree line, on the sheet side.
    if (y - TOP) - (x - (RIGHT - FOLD)) < 1.3:
        on_edge = True
    if on_edge:
        return SHEET_EDGE
    if in_fold(x, y):
        if px == RIGHT - FOLD or py == TOP + FOLD - 1:
            return SHEET_EDGE
        # The back of the paper, darker towards the crease.
        t = ((y - TOP) - (x - (RIGHT - FOLD))) / FOLD
        return mix(FOLD_DARK, FOLD_LIGHT, min(1.0, t * 1.6))
    colour = PAPER
    if (px - LEFT) % GRID == 0 or (py - TOP) % GRID == 0:
        colour = GRID_LINE
    # The folded flap throws a little shadow just below and left of itself.
    if RIGHT - FOLD - 1 <= px < RIGHT and py == TOP + FOLD or (
        px == RIGHT - FOLD - 1 and TOP < py <= TOP + FOLD
    ):
        colour = mix(colour, (0, 0, 0), 0.12)
    if glass_covers(x - SHADOW_OFFSET, y - SHADOW_OFFSET):
        colour = mix(colour, (0, 0, 0), SHADOW_AMOUNT)
    return colour


def sheet_shadow(x, y):
    px, py = math.floor(x), math.floor(y)
    right = px == RIGHT and TOP + FOLD + 1 <= py <= BOTTOM
    below = py == BOTTOM and LEFT + 1 <= px <= RIGHT
    return SHEET_SHADOW if right or below else None


def lens_view(x, y):
    """The paper as the lens shows it at (x, y)."""
    half_cell = (LENS_GRID - LENS_LINE) // 2
    on_line = [(math.floor(v - c) + half_cell + LENS_LINE) % LENS_GRID < LENS_LINE
               for v, c in ((x, CENTRE[0]), (y, CENTRE[1]))]
    return GRID_LINE if any(on_line) else PAPER


def glass(x, y):
    """Colour of the magnifying glass at (x, y), or None where it is not."""
    dx, dy = x - CENTRE[0], y - CENTRE[1]
    d = math.hypot(dx, dy)
    along = dx * AXIS[0] + dy * AXIS[1]
    across = dx * ACROSS[0] + dy * ACROSS[1]
    if d < RIM_INNER:
        # The lens: the paper enlarged, seen through blue glass that is deeper towards the
        # lower right, away from the light.
        t = 0.5 + (dx + dy) / (4 * RIM_INNER)
        tint = GLASS_TINT_LEAST + (GLASS_TINT_MOST - GLASS_TINT_LEAST) * t
        colour = mix(lens_view(x, y), GLASS_TINT, tint)
        # A crescent of reflected light on the upper left, a dot on the lower right.
        angle = math.degrees(math.atan2(dy, dx))
        if RIM_INNER - 2.4 <= d <= RIM_INNER - 1.0 and -175 <= angle <= -95:
            colour = mix(colour, HIGHLIGHT, 0.9)
        if math.hypot(dx - 2.6, dy - 2.6) < 0.9:
            colour = mix(colour, HIGHLIGHT, 0.7)
        return colour
    if d < RIM_OUTER:
        if d > RIM_OUTER - OUTLINE:
            return GLASS_EDGE
        middle = (RIM_INNER + RIM_OUTER) / 2
        normal = tube_normal(d - middle, (RIM_OUTER - RIM_INNER) / 2, (dx / d, dy / d))
        return shade(RIM_DARK, RIM_LIGHT, normal)
    if RIM_OUTER - 1 <= along < FERRULE_END and abs(across) < FERRULE_HALF_WIDTH:
        if abs(across) > FERRULE_HALF_WIDTH - OUTLINE:
            return GLASS_EDGE
        return shade(FERRULE_DARK, FERRULE_LIGHT,
                     tube_normal(across, FERRULE_HALF_WIDTH, ACROSS))
    # The grip, rounded at its end.
    end = HANDLE_END - GRIP_HALF_WIDTH
    if FERRULE_END <= along <= HANDLE_END and abs(across) < GRIP_HALF_WIDTH:
        rounded = max(0.0, along - end)
        reach = math.hypot(rounded, across)
        if reach < GRIP_HALF_WIDTH:
            if reach > GRIP_HALF_WIDTH - OUTLINE or along < FERRULE_END + OUTLINE * 0.8:
                return GLASS_EDGE
            return shade(GRIP_DARK, GRIP_LIGHT, tube_normal(across, GRIP_HALF_WIDTH, ACROSS))
    return None


def scene(x, y):
    """Colour at point (x, y), or None where the background shows."""
    return glass(x, y) or paper(x, y) or sheet_shadow(x, y)


def render():
    """Returns SIZE rows of SIZE pixels, each an (r, g, b) tuple or None (transparent)."""
    rows = []
    n = SUBSAMPLES
    for py in range(SIZE):
        row = []
        for px in range(SIZE):
            total = [0.0, 0.0, 0.0]
            hits = 0
            for sy in range(n):
                for sx in range(n):
                    c = scene(px + (sx + 0.5) / n, py + (sy + 0.5) / n)
                    if c is not None:
                        hits += 1
                        for i in range(3):
                            total[i] += c[i]
            # A pixel is either fully there or not: XPM knows no partial transparency,
            # and a fringe blended with one background looks dirty on any other.
            if hits * 2 < n * n:
                row.append(None)
            else:
                row.append(tuple(int(round(t / hits)) for t in total))
        rows.append(row)
    return rows


def limit_colours(rows):
    """Rounds the channels more coarsely until the picture has at most MAX_COLOURS - 1
    colours (one entry stays for transparency)."""
    step = 1
    while True:
        def q(c):
            return tuple(min(255, (v + step // 2) // step * step) for v in c)

        out = [[None if c is None else q(c) for c in row] for row in rows]
        if len({c for row in out for c in row if c is not None}) < MAX_COLOURS:
            return out
        step += 1


def palette_of(rows):
    """Colours in order of first appearance, row by row: stable for a given picture."""
    seen = {}
    for row in rows:
        for c in row:
            if c is not None and c not in seen:
                seen[c] = len(seen)
    return list(seen)


def xpm_text(rows):
    colours = palette_of(rows)
    width = 1 if len(colours) < len(CODE_CHARS) else 2
    codes = {}
    for i, c in enumerate(colours):
        if width == 1:
            codes[c] = CODE_CHARS[i]
        else:
            codes[c] = CODE_CHARS[i // len(CODE_CHARS)] + CODE_CHARS[i % len(CODE_CHARS)]
    blank = " " * width
    lines = [
        "/* XPM */",
        "/* Pagesentry: a magnifying glass on squared paper. Made by scripts/draw-icon.py. */",
        "static const char *const pagesentry_xpm[] = {",
        f'"{SIZE} {SIZE} {len(colours) + 1} {width}",',
        f'"{blank} c None",',
    ]
    lines += [f'"{codes[c]} c #{c[0]:02X}{c[1]:02X}{c[2]:02X}",' for c in colours]
    body = ['"' + "".join(blank if c is None else codes[c] for c in row) + '"' for row in rows]
    lines += [b + "," for b in body[:-1]] + [body[-1], "};"]
    return "\n".join(lines) + "\n"


def png_chunk(kind, data):
    chunk = kind + data
    return struct.pack(">I", len(data)) + chunk + struct.pack(">I", zlib.crc32(chunk))


def png_bytes(width, height, colour_type, scanlines, extra_chunks=()):
    """A PNG of 8-bit samples; SCANLINES are the rows' bytes without filter bytes."""
    raw = b"".join(b"\x00" + line for line in scanlines)
    return (
        b"\x89PNG\r\n\x1a\n"
        + png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0))
        + b"".join(extra_chunks)
        + png_chunk(b"IDAT", zlib.compress(raw, 9))
        + png_chunk(b"IEND", b"")
    )


def png_indexed(rows):
    """The icon as a palette PNG: index 0 is the transparent entry."""
    colours = palette_of(rows)
    index = {c: i + 1 for i, c in enumerate(colours)}
    plte = bytes([0, 0, 0]) + b"".join(bytes(c) for c in colours)
    trns = bytes([0])  # entries past the tRNS table are opaque
    scanlines = [bytes(0 if c is None else index[c] for c in row) for row in rows]
    return png_bytes(SIZE, SIZE, 3, scanlines,
                     (png_chunk(b"PLTE", plte), png_chunk(b"tRNS", trns)))


def png_preview(rows):
    """The icon at 1:1 and at 8 x on the grey of a button face, a darker grey and white."""
    backgrounds = [(239, 239, 239), (192, 192, 192), (255, 255, 255)]
    scale, gap = 8, 8
    big = SIZE * scale
    width = gap + big + gap + SIZE + gap
    height = len(backgrounds) * (big + gap) + gap
    canvas = [[(96, 96, 96)] * width for _ in range(height)]
    for b, bg in enumerate(backgrounds):
        top = gap + b * (big + gap)
        for y in range(big):
            for x in range(big):
                c = rows[y // scale][x // scale]
                canvas[top + y][gap + x] = bg if c is None else c
        for y in range(big):
            for x in range(SIZE + gap):
                canvas[top + y][gap + big + gap // 2 + x] = bg
        for y in range(SIZE):
            for x in range(SIZE):
                c = rows[y][x]
                canvas[top + y + gap][gap + big + gap + x] = bg if c is None else c
    scanlines = [b"".join(bytes(c) for c in row) for row in canvas]
    return png_bytes(width, height, 2, scanlines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true",
                        help="compare the files with what would be written")
    parser.add_argument("--preview", metavar="FILE", help="also write an enlarged PNG")
    parser.add_argument("--out-dir", help="where the icon files are (default: app/icons)",
                        default=str(Path(__file__).resolve().parent.parent / "app" / "icons"))
    args = parser.parse_args()

    rows = limit_colours(render())
    outputs = {
        "pagesentry.xpm": xpm_text(rows).encode("ascii"),
        "pagesentry.png": png_indexed(rows),
    }
    out_dir = Path(args.out_dir)
    if args.check:
        stale = [n for n, data in outputs.items()
                 if not (out_dir / n).is_file() or (out_dir / n).read_bytes() != data]
        for name in stale:
            print(f"{out_dir / name} differs from what scripts/draw-icon.py draws",
                  file=sys.stderr)
        return 1 if stale else 0
    for name, data in outputs.items():
        (out_dir / name).write_bytes(data)
    if args.preview:
        Path(args.preview).write_bytes(png_preview(rows))
    print(f"wrote {', '.join(outputs)} to {out_dir}: {len(palette_of(rows))} colours")
    return 0


if __name__ == "__main__":
    sys.exit(main())
