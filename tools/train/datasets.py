"""Training and validation samples for the six recognition networks.

Every sampler takes a numpy Generator and returns numpy arrays (inputs as the engines
feed them, before the /255 scaling, and targets). The geometry is the system's own:
detector letterbox of the centre region, aligned crop from a (jittered) detector box,
reader warps of the symbol outline with corner jitter.
"""
import ctypes
import math

import cv2
import numpy as np

import render
from render import ASPECT, SIDE, VIRTUAL_LEN

SIZES = {"rect": (8, 32), "square": (14, 14)}

FRAME_W, FRAME_H = 1280, 720
REGION_FRAC = 0.7
DET_IN = 256


# share of detector frames whose symbol is drawn at 3-6 px, where the detector is weakest
SMALL_PITCH_SHARE = 0.0
# detector frames that show mirrored room bands and the item's edge beyond which the dark stage lies
SURROUNDINGS = False
# The engine shrinks the full-resolution region to the detector's input; frames drawn at half
# resolution first are five times cheaper to draw but alias differently, which the detector notices.
FULL_RES = False


def keep_freed_memory():
    """A frame is drawn in a dozen arrays of megabytes each. glibc maps every such array afresh and
    hands it back to the kernel when it is freed, so each new one is faulted in and zeroed page by
    page: that took more than half of a full-resolution frame's drawing time. Serving them from a
    heap that is never trimmed halves it. Call before the data workers are forked; they inherit it."""
    try:
        libc = ctypes.CDLL("libc.so.6")
    except OSError:
        return
    libc.mallopt(-3, 32 << 20)    # M_MMAP_THRESHOLD: glibc's largest on 64-bit
    libc.mallopt(-1, 1 << 30)     # M_TRIM_THRESHOLD


def sample_pitch(rng, lo=3.0, hi=14.0):
    if render.HARD_CASE == "small":
        lo, hi = 3.0, 5.0
    return float(math.exp(rng.uniform(math.log(lo), math.log(hi))))


def pitch_ceiling(rng):
    """The largest module pitch to draw one symbol at: 6 px for SMALL_PITCH_SHARE of the symbols, else
    14 px. Draws nothing when the share is 0, so the samples stay those drawn before it existed."""
    return 6.0 if SMALL_PITCH_SHARE > 0 and rng.random() < SMALL_PITCH_SHARE else 14.0


def _translate(tx, ty):
    return np.array([[1, 0, tx], [0, 1, ty], [0, 0, 1]], np.float64)


def _scale(f):
    return np.array([[f, 0, 0], [0, f, 0], [0, 0, 1]], np.float64)


def render_view(rng, grid, pose, x0, y0, w, h, max_pitch=None, polarity=None, scale=None, surroundings=False):
    """Render the frame window [x0, x0+w) x [y0, y0+h) of a symbol posed in frame
    coordinates. With max_pitch, the window is drawn at a reduced scale so that the
    drawn pitch does not exceed it; returns (image, T) where T maps frame coords to
    image pixels. `surroundings`: on most windows the metal mirrors bands of the room and on
    some the item's edge with the dark stage beyond it shows."""
    f = 1.0 if scale is None else scale
    if max_pitch is not None and pose is not None and pose.pitch > max_pitch:
        f = max_pitch / pose.pitch
    T = _scale(f) @ _translate(-x0, -y0)
    iw, ih = max(8, int(round(w * f))), max(8, int(round(h * f)))
    p2 = None
    if pose is not None:
        p2 = render.Pose(T @ pose.H, pose.pitch * f, pose.angle, tuple((T @ np.array([*pose.centre, 1.0]))[:2]))
    bg = None
    if surroundings:
        bg = render.surface(rng, ih, iw)
        if rng.random() < 0.85:
            render.mirrored_surroundings(rng, bg, f)
        if rng.random() < 0.35:
            keep = []
            if p2 is not None:
                rows, cols = grid.shape
                keep = p2.map([[-1, -1], [cols + 1, -1], [cols + 1, rows + 1], [-1, rows + 1]])
            render.item_outline(rng, bg, keep, f)
    img = render.render(rng, ih, iw, grid, p2, polarity=polarity, bg=bg)
    return img, T


def distractors(rng, img):
    """Scratches and hallmark-like stamps: things on jewellery that are not symbols."""
    h, w = img.shape[:2]
    for _ in range(int(rng.integers(0, 6))):
        p1 = (int(rng.uniform(0, w)), int(rng.uniform(0, h)))
        ang = rng.uniform(0, math.pi)
        ln = rng.uniform(0.05, 0.6) * w
        p2 = (int(p1[0] + ln * math.cos(ang)), int(p1[1] + ln * math.sin(ang)))
        c = float(rng.uniform(-60, 60))
        col = tuple(int(np.clip(v + c, 0, 255)) for v in img[min(p1[1], h - 1), min(p1[0], w - 1)])
        cv2.line(img, p1, p2, col, int(rng.integers(1, 3)), cv2.LINE_AA)
    # pits and specks: round like dot-peen modules, so they teach the networks to look for a lattice
    for _ in range(int(rng.integers(0, 10))):
        c = (int(rng.uniform(0, w)), int(rng.uniform(0, h)))
        rad = int(rng.integers(1, 6))
        d = float(rng.uniform(-110, 70))
        col = tuple(int(np.clip(v + d, 0, 255)) for v in img[min(c[1], h - 1), min(c[0], w - 1)])
        cv2.circle(img, c, rad, col, -1, cv2.LINE_AA)
    if rng.random() < 0.3:
        txt = rng.choice(["585", "750", "925", "999", "375", "583", "AU", "AG", "14K", "18K"])
        org = (int(rng.uniform(0, w * 0.8)), int(rng.uniform(h * 0.2, h)))
        sc = rng.uniform(0.3, 1.5) * w / 900
        c = float(rng.uniform(-90, 60))
        col = tuple(int(np.clip(v + c, 0, 255)) for v in img[min(org[1], h - 1), min(org[0], w - 1)])
        cv2.putText(img, str(txt), org, cv2.FONT_HERSHEY_SIMPLEX, sc, col, max(1, int(sc * 2)), cv2.LINE_AA)
    return img


# ---------------------------------------------------------------- detector

def detector_sample(rng, pools, empty_p=0.12):
    """Letterboxed 3x256x256 RGB uint8 input and the target dict (or None for empty)."""
    rw, rh = int(FRAME_W * REGION_FRAC), int(FRAME_H * REGION_FRAC)   # 896 x 504
    rx, ry = (FRAME_W - rw) // 2, (FRAME_H - rh) // 2
    kind = None
    pose = None
    grid = None
    if rng.random() >= empty_p:
        kind = "rect" if rng.random() < 0.5 else "square"
        uins, grids = pools[kind]
        grid = grids[rng.integers(len(grids))]
        rows, cols = grid.shape
        hi = pitch_ceiling(rng)
        for _ in range(20):
            p = sample_pitch(rng, hi=hi)
            ang = rng.uniform(-math.pi, math.pi)
            cx = rng.uniform(rx, rx + rw)
            cy = rng.uniform(ry, ry + rh)
            pose = render.make_pose(rng, rows, cols, p, ang, (cx, cy), persp=0.03)
            corners = pose.map([[0, 0], [cols, 0], [cols, rows], [0, rows]])
            if (corners[:, 0].min() > rx + 2 and corners[:, 0].max() < rx + rw - 2 and
                    corners[:, 1].min() > ry + 2 and corners[:, 1].max() < ry + rh - 2):
                break
        else:
            kind, pose, grid = None, None, None
    img, T = render_view(rng, grid, pose, rx, ry, rw, rh, scale=1.0 if FULL_RES else 0.5, surroundings=SURROUNDINGS)
    img = distractors(rng, img)
    scale = min(DET_IN / rw, DET_IN / rh)
    nw, nh = int(round(rw * scale)), int(round(rh * scale))
    small = cv2.resize(img, (nw, nh), interpolation=cv2.INTER_LINEAR)
    canvas = np.full((DET_IN, DET_IN, 3), 114, np.uint8)
    py, px = (DET_IN - nh) // 2, (DET_IN - nw) // 2
    canvas[py:py + nh, px:px + nw] = small
    x = canvas[:, :, ::-1].transpose(2, 0, 1).copy()   # RGB planes
    if pose is None:
        return x, None
    padX, padY = (DET_IN - nw) * 0.5, (DET_IN - nh) * 0.5
    box = render.virtual_box(kind, pose)
    lb = np.array([(box[0] - rx) * scale + padX, (box[1] - ry) * scale + padY,
                   (box[2] - rx) * scale + padX, (box[3] - ry) * scale + padY])
    return x, {"kind": kind, "box": lb, "angle": pose.angle, "pitch": pose.pitch}


# ---------------------------------------------------------------- aligned crops

def jitter_detection(rng, kind, pose, strength=1.0):
    """A detector answer near the truth: box of the virtual rectangle with jittered
    centre, length and angle, the angle folded into the detector's range."""
    L = VIRTUAL_LEN[kind] * pose.pitch * rng.uniform(1 - 0.07 * strength, 1 + 0.07 * strength)
    ang = pose.angle + math.radians(float(np.clip(rng.normal(0, 2.0 * strength), -6, 6)))
    a = ASPECT[kind]
    cx = pose.centre[0] + rng.normal(0, 0.025 * strength) * L
    cy = pose.centre[1] + rng.normal(0, 0.025 * strength) * L
    dang = render.det_angle(kind, ang)
    ca, sa = abs(math.cos(dang)), abs(math.sin(dang))
    bw, bh = L * (ca + a * sa), L * (sa + a * ca)
    return np.array([cx - bw / 2, cy - bh / 2, cx + bw / 2, cy + bh / 2]), dang


def aligned_crop_sample(rng, kind, grid, pitch=None, polarity=None, jitter=1.0):
    """Grey aligned crop S x S (S = 360 rect, 152 square), the crop transform and the
    symbol pose composed into crop pixels (3x3 homography module coords -> crop px)."""
    rows, cols = grid.shape
    S = SIDE[kind]
    p = pitch if pitch is not None else sample_pitch(rng)
    ang = rng.uniform(-math.pi, math.pi)
    pose = render.make_pose(rng, rows, cols, p, ang, (0.0, 0.0), persp=0.03)
    box, dang = jitter_detection(rng, kind, pose, jitter)
    M, _ = render.aligned_crop_transform(box, dang, kind == "rect")
    # frame window covering the crop (the whole S x S view) plus blur margin
    Minv = cv2.invertAffineTransform(M)
    cc = np.array([[0, 0, 1], [S, 0, 1], [S, S, 1], [0, S, 1]], np.float64) @ Minv.T
    m = 3 * p
    x0, y0 = cc[:, 0].min() - m, cc[:, 1].min() - m
    x1, y1 = cc[:, 0].max() + m, cc[:, 1].max() + m
    img, T = render_view(rng, grid, pose, x0, y0, x1 - x0, y1 - y0, max_pitch=11.0, polarity=polarity)
    if rng.random() < 0.6:
        img = distractors(rng, img)
    # crop transform from the rendered image: M o T^-1
    M3 = np.vstack([M, [0, 0, 1]]) @ np.linalg.inv(T)
    crop = render.warp_aligned_crop(img, M3[:2], S, S)
    gray = cv2.cvtColor(crop, cv2.COLOR_BGR2GRAY)
    Hc = np.vstack([M, [0, 0, 1]]) @ pose.H    # module coords -> crop px
    return gray, Hc


def constellation_targets(kind, grid, Hc, sigma=1.0, peak=0.9):
    """3 x 76 x W/2 soft targets for the band (rows 104..255 for rect, all for square).
    Cell convention: a point at band pixel (x, y) lies at cell ((x - 0.5) / 2, (y - 0.5) / 2),
    so registration's 2c and the relaxed decoder's 2c + 1 both fall within half a pixel."""
    S = SIDE[kind]
    y0 = (S - 152) // 2
    Hh, Wh = 76, S // 2
    rows, cols = grid.shape
    rr, cc = np.mgrid[0:rows, 0:cols]
    pts = np.stack([cc.ravel() + 0.5, rr.ravel() + 0.5], 1).astype(np.float64)
    px = cv2.perspectiveTransform(pts.reshape(-1, 1, 2), Hc).reshape(-1, 2)
    cx = (px[:, 0] - 0.5) / 2
    cy = (px[:, 1] - y0 - 0.5) / 2
    ink = grid.ravel() > 0
    r, c = rr.ravel(), cc.ravel()
    finder = ((c == 0) | (r == rows - 1)) & ink
    timing = ((r == 0) | (c == cols - 1)) & ink & ~finder
    # module pitch in cells sets the blob size
    tgt = np.zeros((3, Hh, Wh), np.float32)
    yy, xx = np.mgrid[0:Hh, 0:Wh].astype(np.float32)
    for ch, mask in ((0, ink), (1, finder), (2, timing)):
        for x, y in zip(cx[mask], cy[mask]):
            ix, iy = int(round(x)), int(round(y))
            if ix < -3 or iy < -3 or ix > Wh + 2 or iy > Hh + 2:
                continue
            a0, a1 = max(0, iy - 4), min(Hh, iy + 5)
            b0, b1 = max(0, ix - 4), min(Wh, ix + 5)
            if a0 >= a1 or b0 >= b1:
                continue
            g = peak * np.exp(-((xx[a0:a1, b0:b1] - x) ** 2 + (yy[a0:a1, b0:b1] - y) ** 2) / (2 * sigma * sigma))
            np.maximum(tgt[ch, a0:a1, b0:b1], g, out=tgt[ch, a0:a1, b0:b1])
    return tgt, np.stack([cx[ink], cy[ink]], 1)


def constellation_sample(rng, kind, pools, polarity=None):
    uins, grids = pools[kind]
    grid = grids[rng.integers(len(grids))]
    gray, Hc = aligned_crop_sample(rng, kind, grid, polarity=polarity)
    S = SIDE[kind]
    y0 = (S - 152) // 2
    band = gray[y0:y0 + 152]
    tgt, centres = constellation_targets(kind, grid, Hc)
    return band, tgt, centres


# ---------------------------------------------------------------- reader warps

def symbol_patch(rng, grid, polarity=None, max_pitch=11.0, info=None):
    """A rendered patch with the symbol at a random pose; returns image, pose (in patch px).
    `info`, when given, receives the symbol's module pitch in the frame ("pitch")."""
    rows, cols = grid.shape
    p = sample_pitch(rng, hi=pitch_ceiling(rng))
    if info is not None:
        info["pitch"] = p
    ang = rng.uniform(-math.pi, math.pi)
    pose = render.make_pose(rng, rows, cols, p, ang, (0.0, 0.0), persp=0.03)
    corners = pose.map([[0, 0], [cols, 0], [cols, rows], [0, rows]])
    m = 4 * p
    x0, y0 = corners[:, 0].min() - m, corners[:, 1].min() - m
    x1, y1 = corners[:, 0].max() + m, corners[:, 1].max() + m
    # with the surroundings, half the symbols lie where the metal mirrors the room or near the
    # item's edge, as they do in the frames the detector sees
    around = SURROUNDINGS and rng.random() < 0.5
    img, T = render_view(rng, grid, pose, x0, y0, x1 - x0, y1 - y0, max_pitch=max_pitch, polarity=polarity,
                         surroundings=around)
    H = T @ pose.H
    return img, H, pose.pitch * T[0, 0]


def outline_error(rng, quad, pitch):
    """Moves a whole outline the way registration misses it: a small turn, a scale error and a
    shift of the whole quad (in module units of `pitch`), before the per-corner jitter."""
    c = quad.mean(0)
    a = math.radians(rng.uniform(-3.0, 3.0))
    s = rng.uniform(0.95, 1.05)
    R = s * np.array([[math.cos(a), -math.sin(a)], [math.sin(a), math.cos(a)]])
    shift = rng.uniform(-0.3, 0.3, 2) * pitch
    return (quad - c) @ R.T + c + shift


# How the line registration misses a symbol's outline, per corner (the L corner, the far end of its
# finder side, the opposite corner, the far end of the other finder side), in modules along the
# columns and up the rows: mean and spread of the registered outlines within two modules of the
# truth, measured with `bench/recognition --dump` on 1000 generated frames of seed 5150 (a set the
# benchmark figures do not use). The errors are systematic, not noise around the truth: every 8x32
# outline comes out sheared by about 0.7 module between its long sides, and the opposite corner of
# a 14x14 one falls short by a third of a module each way.
REGISTRATION_ERROR = {
    "rect": ((0.275, 0.077, -0.160, 0.108, -0.550, -0.165, 0.525, -0.046),
             (0.217, 0.084, 0.173, 0.109, 0.213, 0.121, 0.219, 0.118)),
    "square": ((0.185, 0.177, -0.110, 0.232, -0.323, -0.321, 0.232, -0.104),
               (0.151, 0.140, 0.103, 0.154, 0.199, 0.195, 0.147, 0.103)),
}


def registration_error(rng, kind, spread=1.0):
    """A homography of module coordinates that moves the symbol's outline corners the way the
    registration misses them (each corner drawn independently around its measured mean); points
    outside the outline, such as a margin's corners, move with it."""
    rows, cols = SIZES[kind]
    mean, sd = (np.array(v) for v in REGISTRATION_ERROR[kind])
    e = (mean + spread * sd * rng.standard_normal(8)).reshape(4, 2)
    # L, finder end, opposite, other finder end; module coords run right and down, "up" is -v
    nominal = np.array([[0, rows], [0, 0], [cols, 0], [cols, rows]], np.float32)
    moved = nominal + np.stack([e[:, 0], -e[:, 1]], 1).astype(np.float32)
    return cv2.getPerspectiveTransform(nominal, moved)


# Each reader's warp: the outline in module coordinates (u0, v0, u1, v1), the warp's size (w, h) and
# the network's output grid (rows, columns).
WARP_LAYOUT = {
    "square": ((0, 0, 14, 14), (112, 112), (14, 14)),
    "rect": ((0, 0, 32, 8), (256, 64), (8, 32)),
    "aligned_square16": ((-1, -1, 15, 15), (128, 128), (16, 16)),   # one module of margin
}


def random_turns(rng, kind):
    """A quarter turn the reader can receive: any for a square symbol, 0 or 2 for a rectangle."""
    return int(rng.integers(4)) if kind == "square" else 2 * int(rng.integers(2))


def outline_corners(outer, turns):
    """The corners of the outline `outer` (module coords) in the warp's corner order, started
    `turns` corners on."""
    u0, v0, u1, v1 = outer
    mc = np.array([[u0, v0], [u1, v0], [u1, v1], [u0, v1]], np.float64)
    return mc[[(turns + i) % 4 for i in range(4)]]


def decoder_input(name, warp):
    """A decoder network's input from the warp the reader receives: the rect decoder reads the warp as
    it is, the square decoders after the readers' background normalisation (sigma 7)."""
    return warp if name == "rect" else render.normalize_background(warp, 7.0)


def reader_warp(rng, kind, grid, out_w, out_h, outer, jitter=0.3, turns=None, polarity=None, whole=False,
                info=None, registration=0.0):
    """Warp of the symbol outline (module coords `outer` = (u0, v0, u1, v1)) to out_w x out_h,
    corners jittered by up to `jitter` modules, in a random allowed quarter turn; with `whole`
    the outline is first turned, scaled and shifted as a whole (see outline_error), with
    `registration` > 0 its corners are first moved the way registration misses them (that factor
    on the measured spread).
    Returns grey warp and the grid as it appears in the warp (cells of `outer`)."""
    img, H, pitch = symbol_patch(rng, grid, polarity=polarity, info=info)
    if turns is None:
        turns = random_turns(rng, kind)
    mc = outline_corners(outer, turns)
    seen = mc
    if registration:
        missed = registration_error(rng, kind, registration)
        seen = cv2.perspectiveTransform(mc.reshape(-1, 1, 2), missed).reshape(-1, 2)
    quad = cv2.perspectiveTransform(seen.reshape(-1, 1, 2), H).reshape(-1, 2)
    if whole:
        quad = outline_error(rng, quad, pitch)
    quad += rng.uniform(-jitter, jitter, quad.shape) * pitch
    warp = render.warp_quad(img, quad, out_w, out_h)
    gray = cv2.cvtColor(warp, cv2.COLOR_BGR2GRAY)
    # grid as seen: cell (i, j) of an R x C output grid -> module coords by bilinear corners
    return gray, mc


def grid_as_seen(grid, mc, R, C, pad_value=0):
    rows, cols = grid.shape
    out = np.zeros((R, C), np.float32)
    for i in range(R):
        for j in range(C):
            s, t = (j + 0.5) / C, (i + 0.5) / R
            p = (1 - s) * (1 - t) * mc[0] + s * (1 - t) * mc[1] + s * t * mc[2] + (1 - s) * t * mc[3]
            u, v = int(math.floor(p[0])), int(math.floor(p[1]))
            out[i, j] = grid[v, u] if (0 <= u < cols and 0 <= v < rows) else pad_value
    return out


def decoder_sample(rng, kind, pools, jitter=0.3, polarity=None, whole=False, info=None, registration=0.0):
    uins, grids = pools[kind]
    idx = rng.integers(len(grids))
    grid = grids[idx]
    outer, (w, h), (R, C) = WARP_LAYOUT[kind]
    gray, mc = reader_warp(rng, kind, grid, w, h, outer, jitter=jitter, polarity=polarity, whole=whole,
                           info=info, registration=registration)
    if info is not None:
        info["warp"] = gray   # as the reader receives it, before its own normalisation
    tgt = grid_as_seen(grid, mc, R, C)
    return decoder_input(kind, gray), tgt, idx, mc


def mu16_sample(rng, pools, jitter=0.3, polarity=None, turns=0, whole=False, info=None, registration=0.0):
    uins, grids = pools["square"]
    idx = rng.integers(len(grids))
    grid = grids[idx]
    # the L corner (bottom-left of the grid, module coords (0, 14)) is the warp's bottom-left
    outer, (w, h), (R, C) = WARP_LAYOUT["aligned_square16"]
    gray, mc = reader_warp(rng, "square", grid, w, h, outer, jitter=jitter, turns=turns,
                           polarity=polarity, whole=whole, info=info, registration=registration)
    if info is not None:
        info["warp"] = gray
    tgt = grid_as_seen(grid, mc, R, C)
    return decoder_input("aligned_square16", gray), tgt, idx, mc
