"""Synthetic microscope pictures of laser-marked DataMatrix symbols on jewellery metal.

Everything is drawn here from a module grid (1 = ink, the finder colour): polished gold
or silver surfaces with illumination gradients, brushed texture and specular glare,
square or round (dot-peen) modules, dark-on-light or light-on-dark marks, module pitch
3..14 px, any rotation, mild perspective, defocus and motion blur, sensor noise, JPEG.

Geometry convention: symbol coordinates (u, v) = (column, row) in modules, origin at
the top-left outer corner of the symbol, grid row 0 on top (the solid L is the left
column and the bottom row). `Pose.H` maps (u, v, 1) to image pixels, pixel centres
at integer coordinates.
"""
import math

import cv2
import numpy as np

ASPECT = {"rect": 0.423, "square": 1.0}
VIRTUAL_LEN = {"rect": 37.0, "square": 18.0}   # detector box: L modules, two modules of margin or more
SIDE = {"rect": 360, "square": 152}
# Longest motion smear drawn, in modules of the drawn symbol; None draws the whole 3..8 px range at
# any pitch. A smear of about two modules cancels the module pattern's fundamental along its
# direction (a box filter's first zero), so at 3-4 px of pitch the range's long end leaves no symbol
# to read: the decoders' validation caps it to measure them on readable symbols.
MAX_SMEAR_MODULES = None
# Share of dark-on-light marks where the caller leaves the polarity open.
DARK_SHARE = 0.5
# The hard case the next pictures are drawn as (None: the common mix, every draw as before):
#   "dotpeen"  round dots with gaps, diameter 0.55-0.9 of the pitch, a third with brighter centres
#   "glare"    a saturating glare blob centred half a symbol radius to one radius from the symbol's
#              centre; on half the pictures the marks take more of it than the metal, so the
#              polarity inverts under it
#   "light"    light marks on dark metal
#   "small"    3-5 px modules at low contrast (0.12-0.35) with more defocus
# The cases draw their own values after the common ones, so that the rest of a picture keeps the
# common statistics. `train.py --hard-share` mixes them into training, `validate.py --case`
# measures one on its own fixed seed.
HARD_CASE = None
HARD_CASES = ("dotpeen", "glare", "light", "small")


class Pose:
    def __init__(self, H, pitch, angle, centre):
        self.H = H
        self.pitch = pitch
        self.angle = angle
        self.centre = centre

    def map(self, pts):
        pts = np.asarray(pts, np.float64).reshape(-1, 1, 2)
        return cv2.perspectiveTransform(pts, self.H).reshape(-1, 2)


def make_pose(rng, rows, cols, pitch, angle, centre, persp=0.04):
    """Similarity (pitch, angle, centre) plus a random perspective of up to `persp`
    of the symbol size at each corner."""
    ca, sa = math.cos(angle), math.sin(angle)
    src = np.array([[0, 0], [cols, 0], [cols, rows], [0, rows]], np.float64)
    dst = []
    size = pitch * max(rows, cols)
    for u, v in src:
        x = (u - cols / 2) * pitch
        y = (v - rows / 2) * pitch
        px = centre[0] + ca * x - sa * y + rng.uniform(-persp, persp) * size
        py = centre[1] + sa * x + ca * y + rng.uniform(-persp, persp) * size
        dst.append([px, py])
    H = cv2.getPerspectiveTransform(src.astype(np.float32), np.array(dst, np.float32))
    H = H.astype(np.float64)
    c = cv2.perspectiveTransform(np.array([[[cols / 2, rows / 2]]], np.float64), H)[0, 0]
    return Pose(H, pitch, angle, (float(c[0]), float(c[1])))


# ---------------------------------------------------------------- surfaces

METALS = [  # BGR base colours
    (70, 165, 215),   # yellow gold
    (95, 150, 200),   # rose gold
    (185, 188, 192),  # silver
    (150, 150, 155),  # white gold / platinum, darker
    (60, 120, 170),   # dull gold
    (210, 210, 210),  # bright silver
]


def surface(rng, h, w):
    """Float32 BGR image 0..255 of a metal surface."""
    base = np.array(METALS[rng.integers(len(METALS))], np.float32)
    base = base * rng.uniform(0.5, 1.15)
    # low-frequency light: gradient, vignette and specular glare, drawn small and scaled up
    sh, sw = max(4, h // 8), max(4, w // 8)
    yy, xx = np.mgrid[0:sh, 0:sw].astype(np.float32)
    yy *= h / sh
    xx *= w / sw
    gx, gy = rng.uniform(-1, 1, 2) / max(h, w)
    illum = 1.0 + rng.uniform(0, 0.5) * (gx * (xx - w / 2) + gy * (yy - h / 2))
    if rng.random() < 0.6:
        cx, cy = rng.uniform(0, w), rng.uniform(0, h)
        r = rng.uniform(0.3, 1.2) * max(h, w)
        illum *= 1.0 - rng.uniform(0, 0.45) * np.clip(((xx - cx) ** 2 + (yy - cy) ** 2) / r ** 2, 0, 1)
    glare = np.zeros_like(illum)
    for _ in range(int(rng.integers(0, 4))):
        cx, cy = rng.uniform(0, w), rng.uniform(0, h)
        sx, sy = rng.uniform(0.03, 0.3, 2) * max(h, w)
        glare += rng.uniform(30, 160) * np.exp(-(((xx - cx) / sx) ** 2 + ((yy - cy) / sy) ** 2) / 2)
    illum = cv2.resize(illum, (w, h), interpolation=cv2.INTER_LINEAR)
    glare = cv2.resize(glare, (w, h), interpolation=cv2.INTER_LINEAR)
    # brushed texture: anisotropic noise
    small = (max(8, h // 3), max(8, w // 3))
    n = rng.normal(0, 1, small).astype(np.float32)
    k = int(rng.integers(3, 13)) | 1
    kern = np.zeros((k, k), np.float32)
    kern[k // 2, :] = 1.0 / k
    M = cv2.getRotationMatrix2D((k / 2 - 0.5, k / 2 - 0.5), rng.uniform(0, 180), 1.0)
    kern = cv2.warpAffine(kern, M, (k, k))
    kern /= max(kern.sum(), 1e-6)
    n = cv2.filter2D(n, -1, kern)
    n = cv2.resize(n, (w, h), interpolation=cv2.INTER_LINEAR)
    n *= 1.0 / (n.std() + 1e-6)
    shade = illum * (1.0 + rng.uniform(0.0, 0.12) * n)
    img = shade[:, :, None] * base[None, None, :] + glare[:, :, None]
    return img


def _clip(a, lo, hi, out=None):
    """np.clip's result, in place when `out` is given: a full-resolution frame passes several
    arrays of megabytes through clipping, and every temporary spared shortens its drawing."""
    out = np.maximum(a, lo, out=out)
    return np.minimum(out, hi, out=out)


def _soft_step(x):
    """Logistic step, 0 well below 0, 1 well above, without overflow far from it; one array
    for all the steps."""
    e = np.negative(x)
    _clip(e, -50, 50, out=e)
    np.exp(e, out=e)
    e += 1
    return np.reciprocal(e, out=e)


def mirrored_surroundings(rng, img, scale=1.0):
    """Polished curved metal mirrors the room: broad soft bands, darker or brighter than the metal,
    slightly bent like the item. `scale` is image pixels per frame pixel. In place on float BGR."""
    h, w = img.shape[:2]
    yy, xx = np.mgrid[0:h, 0:w].astype(np.float32)
    xx -= w / 2
    yy -= h / 2
    for _ in range(int(rng.integers(1, 5))):
        ang = rng.uniform(0, math.pi)
        u = xx * math.cos(ang) + yy * math.sin(ang)
        v = -xx * math.sin(ang) + yy * math.cos(ang)
        t = u + rng.uniform(-1, 1) / (1200.0 * scale) * v * v - rng.uniform(-0.6, 0.6) * math.hypot(w, h) / 2
        width = rng.uniform(30, 450) * scale
        soft = rng.uniform(2, 35) * scale
        inside = _soft_step(t / soft) - _soft_step((t - width) / soft)
        level = float(img.mean())
        # light metal mostly mirrors dark surroundings, dark metal mostly the lamp
        sign = -1.0 if (rng.random() < 0.7) == (level > 110) else 1.0
        img += (sign * rng.uniform(30, 120) * inside)[:, :, None]
    _clip(img, 0, 255, out=img)
    return img


def item_outline(rng, img, keep, scale=1.0):
    """The item's round edge with the dark stage beyond it, clear of the points `keep` (image
    pixels; the symbol's corners). In place on float BGR."""
    h, w = img.shape[:2]
    c = np.array([w / 2 + rng.uniform(-0.3, 0.3) * w, h / 2 + rng.uniform(-0.3, 0.3) * h])
    reach = max((float(np.hypot(*(np.asarray(p) - c))) for p in keep), default=0.0)
    radius = max(reach + rng.uniform(15, 320) * scale, rng.uniform(0.3, 0.9) * max(w, h))
    soft = rng.uniform(1.5, 14) * scale
    yy, xx = np.mgrid[0:h, 0:w].astype(np.float32)
    d = np.sqrt((xx - c[0]) ** 2 + (yy - c[1]) ** 2)
    outside = _soft_step((d - radius) / soft)[:, :, None]
    img *= 1 - outside
    img += outside * rng.uniform(5, 50)
    return img


# ---------------------------------------------------------------- marks

def ink_template(rng, grid, tpm):
    """Ink coverage (float32 0..1) at `tpm` pixels per module, with a 2-module quiet zone."""
    rows, cols = grid.shape
    q = 2
    h, w = (rows + 2 * q) * tpm, (cols + 2 * q) * tpm
    t = np.zeros((h, w), np.float32)
    style = rng.random()
    if HARD_CASE == "dotpeen":
        return _clip(_dot_peen_template(rng, grid, tpm, t, q), 0, 1.2), q
    if style < 0.35:   # round dots (dot peen / pulsed laser)
        rad = tpm * rng.uniform(0.32, 0.55)
        for r in range(rows):
            for c in range(cols):
                if grid[r, c]:
                    # circle centres are in pixel-centre coordinates, half a pixel before the area's
                    cx = (c + q + 0.5) * tpm - 0.5 + rng.normal(0, 0.04 * tpm)
                    cy = (r + q + 0.5) * tpm - 0.5 + rng.normal(0, 0.04 * tpm)
                    cv2.circle(t, (int(cx * 16), int(cy * 16)), int(rad * 16), 1.0, -1, cv2.LINE_AA, 4)
    else:              # square modules, possibly grown or shrunk by the laser spot
        grow = rng.uniform(-0.18, 0.12) * tpm
        big = cv2.resize(grid.astype(np.float32), (cols * tpm, rows * tpm), interpolation=cv2.INTER_NEAREST)
        t[q * tpm:(q + rows) * tpm, q * tpm:(q + cols) * tpm] = big
        kk = int(abs(grow) * 2) | 1
        if kk > 1:
            el = cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (kk, kk))
            t = cv2.dilate(t, el) if grow > 0 else cv2.erode(t, el)
    # uneven burn
    n = cv2.resize(rng.normal(0, 1, (rows + 4, cols + 4)).astype(np.float32), (w, h))
    t *= np.clip(1.0 + rng.uniform(0, 0.25) * n, 0.4, 1.3)
    return np.clip(t, 0, 1.2), q


def _dot_peen_template(rng, grid, tpm, t, q):
    """Round dots with gaps between them: diameter 0.55-0.9 of the pitch, each a little off its
    place and size; on a third of the symbols a polished, brighter centre."""
    rows, cols = grid.shape
    diameter = rng.uniform(0.55, 0.9)
    bright = rng.random() < 1.0 / 3.0
    keep, frac = rng.uniform(0.3, 0.6), rng.uniform(0.35, 0.55)
    for r in range(rows):
        for c in range(cols):
            if grid[r, c]:
                cx = (c + q + 0.5) * tpm - 0.5 + rng.normal(0, 0.04 * tpm)
                cy = (r + q + 0.5) * tpm - 0.5 + rng.normal(0, 0.04 * tpm)
                rad = 0.5 * tpm * diameter * rng.uniform(0.92, 1.08)
                cv2.circle(t, (int(cx * 16), int(cy * 16)), int(rad * 16), 1.0, -1, cv2.LINE_AA, 4)
                if bright:
                    cv2.circle(t, (int(cx * 16), int(cy * 16)), int(rad * frac * 16), keep, -1, cv2.LINE_AA, 4)
    return t


def _symbol_glare(rng, img, ink):
    """A saturating glare blob across the symbol (see HARD_CASE); `ink` is its coverage in the picture."""
    h, w = ink.shape
    ys, xs = np.nonzero(ink > 0.5)
    if len(xs) == 0:
        return img
    cx0, cy0 = float(xs.mean()), float(ys.mean())
    radius = 0.5 * math.hypot(float(xs.max() - xs.min()), float(ys.max() - ys.min())) / math.sqrt(2.0)
    d, a = rng.uniform(0.5, 1.0) * radius, rng.uniform(0, 2 * math.pi)
    cx, cy = cx0 + d * math.cos(a), cy0 + d * math.sin(a)
    major = rng.uniform(0.5, 1.2) * radius
    minor = major * rng.uniform(0.35, 1.0)
    blob = np.zeros((h, w), np.float32)
    cv2.ellipse(blob, ((cx, cy), (2 * major, 2 * minor), rng.uniform(0, 180)), float(rng.uniform(160, 320)), -1)
    blob = cv2.GaussianBlur(blob, (0, 0), max(2.0, minor / 2.5))
    share = rng.uniform(1.3, 1.8) if rng.random() < 0.5 else rng.uniform(0.2, 0.5)
    return img + (blob * (1.0 + (share - 1.0) * _clip(ink, 0, 1)))[:, :, None]


def render(rng, h, w, grid, pose, polarity=None, quality=None, bg=None):
    """BGR uint8 picture h x w with the symbol drawn at `pose` (None: no symbol)."""
    img = surface(rng, h, w) if bg is None else bg.copy()
    if grid is not None:
        rows, cols = grid.shape
        tpm = 8
        t, q = ink_template(rng, grid, tpm)
        # template pixel (x, y) covers [x, x + 1) of the template, so its centre lies at module
        # coords ((x + 0.5) / tpm - q, (y + 0.5) / tpm - q)
        S = np.array([[1.0 / tpm, 0, -q + 0.5 / tpm], [0, 1.0 / tpm, -q + 0.5 / tpm], [0, 0, 1]])
        M = pose.H @ S
        scale = pose.pitch / tpm
        if scale < 0.999:
            s = 0.5 * math.sqrt(1.0 / scale ** 2 - 1.0)
            t = cv2.GaussianBlur(t, (0, 0), s)
        ink = cv2.warpPerspective(t, M, (w, h), flags=cv2.INTER_LINEAR, borderMode=cv2.BORDER_CONSTANT, borderValue=0)
        if polarity is None:
            polarity = "dark" if rng.random() < DARK_SHARE else "light"
        if HARD_CASE == "light":
            polarity = "light"
        # blend only where there is ink: elsewhere the picture stays as it is
        x0, y0, bw, bh = cv2.boundingRect((ink > 0).astype(np.uint8))
        sub = (slice(y0, y0 + bh), slice(x0, x0 + bw))
        contrast = rng.uniform(0.25, 0.85)
        if HARD_CASE == "small":
            contrast = rng.uniform(0.12, 0.35)
        if polarity == "dark":
            inkcol = img[sub] * (1.0 - contrast)
        else:
            # light-on-dark: polished ground shows dark under the microscope, marks scatter light
            img = img * rng.uniform(0.2, 0.55)
            inkcol = np.minimum(img[sub] + contrast * rng.uniform(120, 230), 255)
        a = _clip(ink[sub][:, :, None], 0, 1)
        img[sub] = img[sub] * (1 - a) + inkcol * a
        if HARD_CASE == "glare":
            img = _symbol_glare(rng, img, ink)
        if HARD_CASE == "small":
            # more defocus than the common draw: 0.7-1.3 px whatever the pitch
            img = cv2.GaussianBlur(img, (0, 0), rng.uniform(0.7, 1.3))
    return degrade(rng, img, pose.pitch if pose is not None else 6.0, quality)


def degrade(rng, img, pitch, quality=None):
    # defocus
    if rng.random() < 0.8:
        s = rng.uniform(0.2, 0.45) * pitch * rng.uniform(0.2, 1.0)
        s = max(0.3, min(s, 3.5))
        img = cv2.GaussianBlur(img, (0, 0), s)
    # motion blur
    if rng.random() < 0.2:
        k = int(rng.integers(3, 9))
        if MAX_SMEAR_MODULES is not None:
            # clipped after the draw, so that every other picture of a seed stays the same
            k = max(2, min(k, int(MAX_SMEAR_MODULES * pitch)))
        kern = np.zeros((k, k), np.float32)
        kern[k // 2, :] = 1.0 / k
        M = cv2.getRotationMatrix2D((k / 2 - 0.5, k / 2 - 0.5), rng.uniform(0, 180), 1.0)
        kern = cv2.warpAffine(kern, M, (k, k))
        kern /= max(kern.sum(), 1e-6)
        img = cv2.filter2D(img, -1, kern)
    # sensor noise (shot-like + read)
    sig = rng.uniform(1.0, 9.0)
    noise = np.empty(img.shape, np.float32)
    cv2.setRNGSeed(int(rng.integers(1 << 30)))
    cv2.randn(noise, 0.0, sig)
    img = img.astype(np.float32)
    img += noise * np.sqrt(_clip(img, 1, 255) * (1.0 / 128))
    img = _clip(img, 0, 255, out=img).astype(np.uint8)
    if quality is None and rng.random() < 0.7:
        quality = int(rng.integers(35, 96))
    if quality:
        ok, buf = cv2.imencode(".jpg", img, [cv2.IMWRITE_JPEG_QUALITY, quality])
        img = cv2.imdecode(buf, cv2.IMREAD_COLOR)
    return img


# ---------------------------------------------------------------- detector geometry

def virtual_box(kind, pose):
    """Axis-aligned box of the virtual L x aL rectangle centred on the symbol."""
    a = ASPECT[kind]
    L = VIRTUAL_LEN[kind] * pose.pitch
    ca, sa = abs(math.cos(pose.angle)), abs(math.sin(pose.angle))
    bw = L * (ca + a * sa)
    bh = L * (sa + a * ca)
    cx, cy = pose.centre
    return np.array([cx - bw / 2, cy - bh / 2, cx + bw / 2, cy + bh / 2])


def det_angle(kind, angle):
    """The angle the detector reports: rect in (-pi/2, pi/2], square in (-pi/4, pi/4]."""
    period = math.pi if kind == "rect" else math.pi / 2
    a = math.fmod(angle, period)
    if a > period / 2:
        a -= period
    if a <= -period / 2:
        a += period
    return a


# ---------------------------------------------------------------- aligned crop (port of the C++ geometry)

def estimate_code_length(bw, bh, angle, a):
    P = abs(math.cos(angle)) + a * abs(math.sin(angle))
    Q = abs(math.sin(angle)) + a * abs(math.cos(angle))
    return (bw * P + bh * Q) / (P * P + Q * Q)


def aligned_crop_transform(box, angle, is_rect):
    S = 360 if is_rect else 152
    a = 0.423 if is_rect else 1.0
    x0, y0, x1, y1 = box
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    L = estimate_code_length(x1 - x0, y1 - y0, angle, a)
    k = S / L
    c, s = math.cos(angle), math.sin(angle)
    M = np.array([[k * c, k * s, S / 2 - k * (cx * c + cy * s)],
                  [-k * s, k * c, S / 2 - k * (-cx * s + cy * c)]], np.float64)
    return M, S


def warp_aligned_crop(frame, M, w, h):
    # 2x2 determinant written out, as the C++ warp does: at unit scale LU rounding can land a
    # hair below 1 and pick bilinear where the system picks bicubic
    s = math.sqrt(abs(M[0, 0] * M[1, 1] - M[0, 1] * M[1, 0]))
    if s < 0.999:
        sigma = 0.5 * math.sqrt(1.0 / (s * s) - 1.0)
        src = cv2.GaussianBlur(frame, (0, 0), sigma, sigmaY=sigma, borderType=cv2.BORDER_REFLECT_101)
        flags = cv2.INTER_LINEAR
    else:
        src = frame
        flags = cv2.INTER_LINEAR if s < 1 else cv2.INTER_CUBIC
    return cv2.warpAffine(src, M, (w, h), flags=flags, borderMode=cv2.BORDER_REPLICATE)


def normalize_background(gray, sigma=7.0):
    bg = cv2.GaussianBlur(gray, (0, 0), sigma, sigmaY=sigma, borderType=cv2.BORDER_REFLECT_101)
    d = gray.astype(np.float32) - bg.astype(np.float32) + 128.0
    return np.clip(np.rint(d), 0, 255).astype(np.uint8)


def warp_quad(img, quad, w, h):
    src = np.array(quad, np.float32)
    dst = np.array([[0, 0], [w - 1, 0], [w - 1, h - 1], [0, h - 1]], np.float32)
    F = cv2.getPerspectiveTransform(src, dst)
    return cv2.warpPerspective(img, F, (w, h), flags=cv2.INTER_LINEAR, borderMode=cv2.BORDER_CONSTANT, borderValue=0)
