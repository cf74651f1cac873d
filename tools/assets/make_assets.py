#!/usr/bin/python3
"""Builds the window's committed assets: the Inter text subsets, the icon-font subset, the logo and the
window icons. Run it from anywhere with Debian's python3-fonttools, python3-pil, fonts-inter and
dmtx-utils installed; tools/assets/fetch_lucide.sh fetches the icon font it subsets.

    /usr/bin/python3 tools/assets/make_assets.py path/to/lucide.ttf

Outputs go to assets/fonts and assets/images; the program embeds them at build time.
"""
import io
import os
import subprocess
import sys

from fontTools import subset
from fontTools.pens.cu2quPen import Cu2QuPen
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib import TTFont, newTable
from PIL import Image, ImageDraw, ImageFont

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
FONTS_OUT = os.path.join(ROOT, "assets", "fonts")
IMAGES_OUT = os.path.join(ROOT, "assets", "images")
INTER_DIR = "/usr/share/fonts/opentype/inter"

# What the operator texts need: Latin-1 without the soft hyphen, basic Cyrillic with Ґ/ґ, typographic
# punctuation, the rouble and numero signs, arrows and the check mark.
TEXT_RANGES = [
    (0x0020, 0x007E), (0x00A0, 0x00AC), (0x00AE, 0x00FF), (0x0400, 0x045F), (0x0490, 0x0491),
    (0x2010, 0x2027), (0x2030, 0x203A), (0x20BD, 0x20BD), (0x2116, 0x2116), (0x2190, 0x2193),
    (0x2713, 0x2713),
]
# The icons the screens draw, by their code points in the Lucide font.
ICON_CODEPOINTS = [
    0xE064, 0xE06C, 0xE06D, 0xE076, 0xE098, 0xE09E, 0xE0C0, 0xE0F9, 0xE10A, 0xE11C, 0xE13D,
    0xE144, 0xE193, 0xE1AB, 0xE1B2, 0xE3D0, 0xE3D1, 0xE5FB, 0xE626, 0xE685, 0xE702, 0xE703,
]
ORANGE = (255, 113, 0, 255)
LOGO_SIZE = (553, 97)
# A number of the same shape as the items' own (16 digits), so the tile shows a real 14x14 symbol.
TILE_PAYLOAD = "2026041700000029"


def codepoints(ranges):
    out = []
    for lo, hi in ranges:
        out.extend(range(lo, hi + 1))
    return out


def subset_font(src, dst, unicodes, keep_hinting=True, layout=True):
    opts = subset.Options()
    opts.layout_features = ["kern", "liga", "calt", "ccmp", "locl", "mark", "mkmk", "tnum"]
    if not layout:
        # The icon font's ligature table (icon names typed as text) is of no use to us and is one
        # that this fontTools cannot read.
        opts.layout_features = []
        opts.drop_tables += ["GSUB", "GPOS", "GDEF"]
    opts.name_IDs = ["*"]
    opts.notdef_outline = True
    opts.hinting = keep_hinting
    opts.desubroutinize = True
    font = subset.load_font(src, opts)
    sub = subset.Subsetter(opts)
    sub.populate(unicodes=unicodes)
    sub.subset(font)
    if "CFF " in font:
        cff_to_truetype(font)
    subset.save_font(font, dst, opts)
    missing = [u for u in unicodes if u not in TTFont(dst).getBestCmap()]
    return missing


def cff_to_truetype(font, max_err=1.0):
    """Replaces cubic CFF outlines by quadratic glyf outlines: both rasterisers then read the file."""
    glyph_order = font.getGlyphOrder()
    glyph_set = font.getGlyphSet()
    glyf = newTable("glyf")
    glyf.glyphOrder = glyph_order
    glyf.glyphs = {}
    for name in glyph_order:
        pen = TTGlyphPen(glyph_set)
        glyph_set[name].draw(Cu2QuPen(pen, max_err, reverse_direction=True))
        glyf.glyphs[name] = pen.glyph()
    font["loca"] = newTable("loca")
    font["glyf"] = glyf
    del font["CFF "]
    if "VORG" in font:
        del font["VORG"]
    maxp = font["maxp"]
    maxp.tableVersion = 0x00010000
    for attr in ("maxZones", "maxTwilightPoints", "maxStorage", "maxFunctionDefs",
                 "maxInstructionDefs", "maxStackElements", "maxSizeOfInstructions",
                 "maxComponentElements", "maxPoints", "maxContours", "maxCompositePoints",
                 "maxCompositeContours", "maxComponentDepth"):
        setattr(maxp, attr, 0)
    maxp.maxZones = 1
    font["head"].glyphDataFormat = 0
    font["head"].indexToLocFormat = 0
    post = font["post"]
    post.formatType = 2.0
    post.extraNames = []
    post.mapping = {}
    post.glyphOrder = glyph_order
    font.sfntVersion = "\x00\x01\x00\x00"
    font.recalcBBoxes = True


def datamatrix_modules(text):
    """The symbol from libdmtx's own encoder: a 14x14 module matrix of booleans (True = dark)."""
    png = subprocess.run(["dmtxwrite", "-s", "14x14", "-d", "1", "-m", "1", "-e", "a"],
                         input=text.encode(), capture_output=True, check=True).stdout
    img = Image.open(io.BytesIO(png)).convert("L")
    w, h = img.size
    img = img.crop((1, 1, w - 1, h - 1))  # the one-module margin dmtxwrite insists on
    w, h = img.size
    if (w, h) != (14, 14):
        raise SystemExit("dmtxwrite gave %dx%d, expected 14x14" % (w, h))
    return [[img.getpixel((x, y)) < 128 for x in range(w)] for y in range(h)]


def draw_tile(side, modules, radius_frac=0.16, pad_modules=1.5):
    """Orange rounded tile with the symbol's dark modules knocked out in white."""
    scale = 4  # drawn large and reduced, for smooth corners
    big = side * scale
    img = Image.new("RGBA", (big, big), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    d.rounded_rectangle([0, 0, big - 1, big - 1], radius=int(big * radius_frac), fill=ORANGE)
    n = len(modules)
    module = big / (n + 2 * pad_modules)
    origin = (big - module * n) / 2
    for y, row in enumerate(modules):
        for x, dark in enumerate(row):
            if dark:
                x0 = origin + x * module
                y0 = origin + y * module
                d.rectangle([round(x0), round(y0), round(x0 + module) - 1, round(y0 + module) - 1],
                            fill=(255, 255, 255, 255))
    return img.resize((side, side), Image.LANCZOS)


def draw_logo(modules, semibold_path):
    w, h = LOGO_SIZE
    logo = Image.new("RGBA", (w, h), (0, 0, 0, 0))
    tile = draw_tile(h, modules)
    logo.alpha_composite(tile, (0, 0))
    gap = 22
    room = w - h - gap
    text = "Норбаск Сканер"
    size = 80
    while size > 10:
        font = ImageFont.truetype(semibold_path, size)
        left, top, right, bottom = font.getbbox(text)
        if right - left <= room and bottom - top <= h * 0.62:
            break
        size -= 1
    d = ImageDraw.Draw(logo)
    left, top, right, bottom = font.getbbox(text)
    x = h + gap - left
    y = (h - (bottom - top)) / 2 - top
    d.text((x, y), text, font=font, fill=(255, 255, 255, 255))
    return logo


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    lucide = sys.argv[1]
    os.makedirs(FONTS_OUT, exist_ok=True)
    os.makedirs(IMAGES_OUT, exist_ok=True)
    text_cps = codepoints(TEXT_RANGES)
    for weight in ("Medium", "SemiBold"):
        dst = os.path.join(FONTS_OUT, "Inter-%s-subset.ttf" % weight)
        missing = subset_font(os.path.join(INTER_DIR, "Inter-%s.otf" % weight), dst, text_cps)
        print("%s: %d bytes, missing %s" % (dst, os.path.getsize(dst),
                                            ["U+%04X" % u for u in missing] or "none"))
    dst = os.path.join(FONTS_OUT, "lucide-subset.ttf")
    missing = subset_font(lucide, dst, ICON_CODEPOINTS, layout=False)
    if missing:
        raise SystemExit("icon font lacks %s" % ["U+%04X" % u for u in missing])
    print("%s: %d bytes" % (dst, os.path.getsize(dst)))

    modules = datamatrix_modules(TILE_PAYLOAD)
    logo = draw_logo(modules, os.path.join(INTER_DIR, "Inter-SemiBold.otf"))
    logo.save(os.path.join(IMAGES_OUT, "logo.png"), optimize=True)
    for side in (16, 32, 48, 64, 128):
        draw_tile(side, modules).save(os.path.join(IMAGES_OUT, "icon-%d.png" % side), optimize=True)
    print("images written to %s" % IMAGES_OUT)


if __name__ == "__main__":
    main()
