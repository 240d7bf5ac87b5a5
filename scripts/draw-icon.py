#!/usr/bin/env python3
"""Draws Pagesentry's icon: a magnifying glass lying on a sheet of squared paper.

Writes app/icons/pagesentry.xpm (the picture the program builds in) and
app/icons/pagesentry-32.png (the same pixels, for icon themes), 32 x 32 with at most 256
colours and a transparent background, and app/icons/pagesentry-N.png for the other sizes
icon themes ask for (16, 48, 64, 128 and 256), the same scene drawn at that size with
soft edges (an alpha channel). The picture is a small scene in continuous coordinates,
painted back to front at several points per pixel and averaged; the output is byte for
byte the same on every run, so the files can be regenerated and compared.

    scripts/draw-icon.py                 write every file
    scripts/draw-icon.py --check         exit 1 if any file differs from what it would write
    scripts/draw-icon.py --preview FILE  also write a PNG to look at: every size on three
                                         backgrounds, and the 32 x 32 one enlarged
"""

import argparse
import math
import struct
import sys
import zlib
from pathlib import Path

BASE_SIZE = 32  # the size the picture is designed at, and the XPM's
SIZES = (16, 32, 48, 64, 128, 256)  # the hicolor theme's usual application icon sizes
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


class Picture:
    """The scene drawn SIZE pixels square, in that picture's pixel coordinates.

    The design is made on the 32 x 32 grid; another size scales it by SIZE / 32. Edges
    that fall on whole pixels at 32 are snapped to whole pixels again, so straight lines
    stay crisp. Lines one pixel wide at 32 grow only with the square root of the scale:
    a larger icon shows finer strokes, not fatter ones. At 32 every number is the design's
    own, so the 32 x 32 picture is unchanged.
    """

    def __init__(self, size):
        s = size / BASE_SIZE
        self.size = size
        self.line = max(1, round(math.sqrt(s)))  # width of the paper's lines, in pixels

        def snap(v):
            return math.floor(v * s + 0.5)

        self.left, self.right, self.top, self.bottom = snap(LEFT), snap(RIGHT), snap(TOP), \
            snap(BOTTOM)
        self.fold = snap(FOLD)
        # Below 32 pixels the squares would be mostly line: draw half as many.
        self.grid = snap(GRID) if s >= 1 else snap(2 * GRID)
        self.lens_grid = round(self.grid * LENS_GRID / GRID)
        self.lens_line = LENS_LINE * self.line
        self.centre = (snap(CENTRE[0]), snap(CENTRE[1]))
        self.rim_outer, self.rim_inner = RIM_OUTER * s, RIM_INNER * s
        self.outline = OUTLINE * max(1.0, math.sqrt(s))
        self.ferrule_end, self.handle_end = FERRULE_END * s, HANDLE_END * s
        self.ferrule_half, self.grip_half = FERRULE_HALF_WIDTH * s, GRIP_HALF_WIDTH * s
        self.shadow_offset = SHADOW_OFFSET * s
        self.collar = 1 * s  # the ferrule starts this far inside the rim
        self.crescent = (RIM_INNER * s - 2.4 * s, RIM_INNER * s - 1.0 * s)
        self.glint = (2.6 * s, 0.9 * s)  # the lower right glint: offset and radius
        self.fold_edge = 1.3 * self.line  # width of the folded edge's line

    def in_sheet(self, x, y):
        if not (self.left <= x < self.right and self.top <= y < self.bottom):
            return False
        # Beyond the fold line the corner is gone.
        return x - (self.right - self.fold) <= y - self.top

    def in_fold(self, x, y):
        return (x >= self.right - self.fold and y < self.top + self.fold
                and x - (self.right - self.fold) <= y - self.top)

    def glass_covers(self, x, y):
        """Whether the lens ring or the handle lies over point (x, y)."""
        dx, dy = x - self.centre[0], y - self.centre[1]
        if dx * dx + dy * dy < self.rim_outer * self.rim_outer:
            return True
        along = dx * AXIS[0] + dy * AXIS[1]
        across = dx * ACROSS[0] + dy * ACROSS[1]
        return (self.rim_outer - self.collar <= along <= self.handle_end
                and abs(across) < self.grip_half)

    def paper(self, x, y):
        """Colour of the sheet at (x, y), or None off the sheet."""
        if not self.in_sheet(x, y):
            return None
        px, py = math.floor(x), math.floor(y)
        w = self.line
        right_fold, fold_bottom = self.right - self.fold, self.top + self.fold
        on_edge = (px < self.left + w or px >= self.right - w
                   or py < self.top + w or py >= self.bottom - w)
        # The folded edge: within a line's width of the 45 degree line, on the sheet side.
        if (y - self.top) - (x - right_fold) < self.fold_edge:
            on_edge = True
        if on_edge:
            return SHEET_EDGE
        if self.in_fold(x, y):
            if right_fold <= px < right_fold + w or fold_bottom - w <= py < fold_bottom:
                return SHEET_EDGE
            # The back of the paper, darker towards the crease.
            t = ((y - self.top) - (x - right_fold)) / self.fold
            return mix(FOLD_DARK, FOLD_LIGHT, min(1.0, t * 1.6))
        colour = PAPER
        if (px - self.left) % self.grid < w or (py - self.top) % self.grid < w:
            colour = GRID_LINE
        # The folded flap throws a little shadow just below and left of itself.
        if (right_fold - w <= px < self.right and fold_bottom <= py < fold_bottom + w) or (
            right_fold - w <= px < right_fold and self.top + w <= py < fold_bottom + w
        ):
            colour = mix(colour, (0, 0, 0), 0.12)
        if self.glass_covers(x - self.shadow_offset, y - self.shadow_offset):
            colour = mix(colour, (0, 0, 0), SHADOW_AMOUNT)
        return colour

    def sheet_shadow(self, x, y):
        px, py = math.floor(x), math.floor(y)
        w = self.line
        right = (self.right <= px < self.right + w
                 and self.top + self.fold + w <= py < self.bottom + w)
        below = self.bottom <= py < self.bottom + w and self.left + w <= px < self.right + w
        return SHEET_SHADOW if right or below else None

    def lens_view(self, x, y):
        """The paper as the lens shows it at (x, y)."""
        half_cell = (self.lens_grid - self.lens_line) // 2
        on_line = [(math.floor(v - c) + half_cell + self.lens_line) % self.lens_grid
                   < self.lens_line
                   for v, c in ((x, self.centre[0]), (y, self.centre[1]))]
        return GRID_LINE if any(on_line) else PAPER

    def glass(self, x, y):
        """Colour of the magnifying glass at (x, y), or None where it is not."""
        dx, dy = x - self.centre[0], y - self.centre[1]
        d = math.hypot(dx, dy)
        along = dx * AXIS[0] + dy * AXIS[1]
        across = dx * ACROSS[0] + dy * ACROSS[1]
        rim_outer, rim_inner, outline = self.rim_outer, self.rim_inner, self.outline
        if d < rim_inner:
            # The lens: the paper enlarged, seen through blue glass that is deeper towards
            # the lower right, away from the light.
            t = 0.5 + (dx + dy) / (4 * rim_inner)
            tint = GLASS_TINT_LEAST + (GLASS_TINT_MOST - GLASS_TINT_LEAST) * t
            colour = mix(self.lens_view(x, y), GLASS_TINT, tint)
            # A crescent of reflected light on the upper left, a dot on the lower right.
            angle = math.degrees(math.atan2(dy, dx))
            if self.crescent[0] <= d <= self.crescent[1] and -175 <= angle <= -95:
                colour = mix(colour, HIGHLIGHT, 0.9)
            offset, radius = self.glint
            if math.hypot(dx - offset, dy - offset) < radius:
                colour = mix(colour, HIGHLIGHT, 0.7)
            return colour
        if d < rim_outer:
            if d > rim_outer - outline:
                return GLASS_EDGE
            middle = (rim_inner + rim_outer) / 2
            normal = tube_normal(d - middle, (rim_outer - rim_inner) / 2, (dx / d, dy / d))
            return shade(RIM_DARK, RIM_LIGHT, normal)
        if rim_outer - self.collar <= along < self.ferrule_end and abs(across) < self.ferrule_half:
            if abs(across) > self.ferrule_half - outline:
                return GLASS_EDGE
            return shade(FERRULE_DARK, FERRULE_LIGHT,
                         tube_normal(across, self.ferrule_half, ACROSS))
        # The grip, rounded at its end.
        grip_half = self.grip_half
        end = self.handle_end - grip_half
        if self.ferrule_end <= along <= self.handle_end and abs(across) < grip_half:
            rounded = max(0.0, along - end)
            reach = math.hypot(rounded, across)
            if reach < grip_half:
                if reach > grip_half - outline or along < self.ferrule_end + outline * 0.8:
                    return GLASS_EDGE
                return shade(GRIP_DARK, GRIP_LIGHT, tube_normal(across, grip_half, ACROSS))
        return None

    def scene(self, x, y):
        """Colour at point (x, y), or None where the background shows."""
        return self.glass(x, y) or self.paper(x, y) or self.sheet_shadow(x, y)

    def render(self):
        """Returns SIZE rows of SIZE pixels, each a (colour, coverage) pair: colour an
        (r, g, b) tuple averaged over the points the scene covers, or None where it
        covers none; coverage the share of the pixel's points it covers."""
        rows = []
        n = subsamples(self.size)
        for py in range(self.size):
            row = []
            for px in range(self.size):
                total = [0.0, 0.0, 0.0]
                hits = 0
                for sy in range(n):
                    for sx in range(n):
                        c = self.scene(px + (sx + 0.5) / n, py + (sy + 0.5) / n)
                        if c is not None:
                            hits += 1
                            for i in range(3):
                                total[i] += c[i]
                colour = tuple(int(round(t / hits)) for t in total) if hits else None
                row.append((colour, hits / (n * n)))
            rows.append(row)
        return rows


def subsamples(size):
    """Points per pixel along each axis: 64 per pixel smooth the round edges; large
    pictures have pixels small enough for 16."""
    return 8 if size <= 64 else 4


def solid(rows):
    """The XPM's pixels: a pixel is either fully there or not. XPM knows no partial
    transparency, and a fringe blended with one background looks dirty on any other."""
    return [[c if c is not None and coverage * 2 >= 1 else None for c, coverage in row]
            for row in rows]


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
        f'"{BASE_SIZE} {BASE_SIZE} {len(colours) + 1} {width}",',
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
    return png_bytes(len(rows), len(rows), 3, scanlines,
                     (png_chunk(b"PLTE", plte), png_chunk(b"tRNS", trns)))


def rgba(colour, coverage):
    """A pixel's (r, g, b, a): the scene's colour, as opaque as the scene covers it."""
    alpha = int(round(coverage * 255))
    return (0, 0, 0, 0) if colour is None or alpha == 0 else (*colour, alpha)


def png_rgba(rows):
    """The icon as a true-colour PNG with an alpha channel."""
    scanlines = [b"".join(bytes(rgba(c, coverage)) for c, coverage in row) for row in rows]
    return png_bytes(len(rows), len(rows), 6, scanlines)


def png_preview(pictures):
    """Every size at 1:1 on the grey of a button face, a darker grey and white, each row
    led by the 32 x 32 icon enlarged 8 times. PICTURES maps sizes to rendered rows."""
    backgrounds = [(239, 239, 239), (192, 192, 192), (255, 255, 255)]
    scale, gap = 8, 8
    big = BASE_SIZE * scale
    width = gap + big + sum(gap + size for size in pictures) + gap
    height = len(backgrounds) * (big + gap) + gap
    canvas = [[(96, 96, 96)] * width for _ in range(height)]
    solid_base = solid(pictures[BASE_SIZE])
    for b, bg in enumerate(backgrounds):
        top = gap + b * (big + gap)
        for y in range(big):
            for x in range(width - 2 * gap - big):
                canvas[top + y][gap + big + x] = bg
            for x in range(big):
                c = solid_base[y // scale][x // scale]
                canvas[top + y][gap + x] = bg if c is None else c
        left = gap + big + gap
        for size, rows in pictures.items():
            for y in range(size):
                for x in range(size):
                    c, coverage = rows[y][x]
                    if c is not None and size == BASE_SIZE:
                        coverage = 1.0 if coverage * 2 >= 1 else 0.0
                    canvas[top + y][left + x] = bg if c is None else mix(bg, c, coverage)
            left += size + gap
    scanlines = [b"".join(bytes(int(round(v)) for v in c) for c in row) for row in canvas]
    return png_bytes(width, height, 2, scanlines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true",
                        help="compare the files with what would be written")
    parser.add_argument("--preview", metavar="FILE", help="also write an enlarged PNG")
    parser.add_argument("--out-dir", help="where the icon files are (default: app/icons)",
                        default=str(Path(__file__).resolve().parent.parent / "app" / "icons"))
    args = parser.parse_args()

    pictures = {size: Picture(size).render() for size in SIZES}
    base = limit_colours(solid(pictures[BASE_SIZE]))
    outputs = {"pagesentry.xpm": xpm_text(base).encode("ascii")}
    for size, rows in pictures.items():
        outputs[f"pagesentry-{size}.png"] = png_indexed(base) if size == BASE_SIZE \
            else png_rgba(rows)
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
        Path(args.preview).write_bytes(png_preview(pictures))
    print(f"wrote {', '.join(outputs)} to {out_dir}: {len(palette_of(base))} colours at "
          f"{BASE_SIZE} x {BASE_SIZE}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
