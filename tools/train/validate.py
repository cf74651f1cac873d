#!/usr/bin/python3
"""Validation of the shipped model files on generated data from the validation pool
(UINs and seeds disjoint from training). Inference runs through ONNX Runtime (the
`ort_run` helper built from tools/train/ort_run.cpp) on the files in models/.

    /usr/bin/python3 tools/train/validate.py MODEL [--n N] [--seed S]

square / rect: module accuracy and UIN read rate on warped crops with +/-0.3 module
    corner jitter and at most 1.5 modules of motion smear (the grid, with its fixed finder
    and timing pattern forced in the orientation the decode route would pick, is drawn and
    read by libdmtx's dmtxread);
    ONNX vs snet agreement (numpy reference executor of the blob, and the C++ engine
    when tools/train/snet_run is built).
aligned_square16: the same on 128x128 warps with one module of margin, L bottom-left.
aligned_constellation_*: channel-0 peak precision and recall within one cell, peak
    counts of channels 1 and 2 along the finder and timing sides.
aligned_detector: class and box (IoU >= 0.5 with the virtual box) of the best box,
    angle error of the engine's IoU-weighted vote, empty frames above 0.52986, run time.
"""
import argparse
import math
import os
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

import cv2
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import datasets  # noqa: E402
import render  # noqa: E402
import symbols  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(HERE))
MODELS = os.path.join(ROOT, "models")
ORT_RUN = os.path.join(ROOT, "build-models", "ort_run")
DET_CONF = 0.52986


def ort(model, shape, inputs, repeat=0):
    """Run ONNX Runtime on a list of arrays; returns list (per input) of list of outputs."""
    if not os.path.exists(ORT_RUN):
        inc = os.path.join(ROOT, ".deps", "onnxruntime", "include")
        lib = os.path.join(ROOT, ".deps", "onnxruntime", "lib")
        os.makedirs(os.path.dirname(ORT_RUN), exist_ok=True)
        subprocess.run(["g++", "-O2", "-std=c++17", "-I" + inc, os.path.join(HERE, "ort_run.cpp"), "-L" + lib,
                        "-lonnxruntime", "-Wl,-rpath," + lib, "-o", ORT_RUN], check=True)
    td = tempfile.mkdtemp()
    try:
        data = b"".join(np.ascontiguousarray(x, np.float32).tobytes() for x in inputs)
        r = subprocess.run([ORT_RUN, model, ",".join(str(d) for d in shape), os.path.join(td, "o"), str(repeat)],
                           input=data, capture_output=True, check=True)
        outs = []
        for i in range(len(inputs)):
            k, o = 0, []
            while os.path.exists(os.path.join(td, "o.%d.%d.f32" % (i, k))):
                o.append(np.fromfile(os.path.join(td, "o.%d.%d.f32" % (i, k)), np.float32))
                k += 1
            outs.append(o)
        timing = None
        for line in r.stdout.decode().splitlines():
            if line.startswith("median_ms"):
                p = line.split()
                timing = (float(p[1]), float(p[3]))
        return outs, timing
    finally:
        shutil.rmtree(td)


# ------------------------------------------------------------------ ECC200 reading through libdmtx

def pattern(rows, cols):
    """Fixed pattern of an ECC200 symbol of one data region: value and mask."""
    v = np.zeros((rows, cols), np.uint8)
    m = np.zeros((rows, cols), bool)
    v[:, 0] = 1
    v[rows - 1, :] = 1
    m[:, 0] = m[rows - 1, :] = True
    for c in range(cols):
        v[0, c] = 1 if c % 2 == 0 else 0
    for r in range(rows):
        v[r, cols - 1] = 1 if (rows - 1 - r) % 2 == 0 else 0
    v[rows - 1, :] = 1
    v[:, 0] = 1
    m[0, :] = m[:, cols - 1] = True
    return v, m


def seen(arr, mc, R, C):
    return datasets.grid_as_seen(arr.astype(np.float32), mc, R, C)


def read_with_dmtx(bits_upright, path):
    """Draw an upright bit grid (1 = dark) and read it with dmtxread.

    libdmtx fails to locate some perfectly drawn 8x32 symbols at one module size and reads them
    at another: of the 600 rect validation symbols, drawn straight from their pool grids, 16 are
    missed at 8 px per module and one is misread there with a control character in it; all read
    at 16 px. The grid is drawn at a few module sizes and the first read that is a 16-digit UIN,
    as the system requires, counts: otherwise the harness charges libdmtx's misses to the
    network."""
    rows, cols = bits_upright.shape
    img = np.where(bits_upright > 0, 0, 255).astype(np.uint8)
    for s in (8, 16, 12):
        big = cv2.resize(img, (cols * s, rows * s), interpolation=cv2.INTER_NEAREST)
        big = cv2.copyMakeBorder(big, 2 * s, 2 * s, 2 * s, 2 * s, cv2.BORDER_CONSTANT, value=255)
        cv2.imwrite(path, big)
        r = subprocess.run(["dmtxread", "-N1", "-m", "2000", "-s", "%dx%d" % (rows, cols), path],
                           capture_output=True)
        got = r.stdout.decode(errors="replace").strip()
        if len(got) == 16 and got.isdigit():
            return got
    return got


def upright_from_seen(pred_seen, mc, rows, cols):
    """Map a grid as seen in the warp back to symbol orientation (cell by cell)."""
    R, C = pred_seen.shape
    out = np.zeros((rows, cols), np.uint8)
    # the warp cell containing module (r, c)'s centre
    src = np.array([[0, 0], [C, 0], [C, R], [0, R]], np.float32)
    H = cv2.getPerspectiveTransform(mc.astype(np.float32), src)
    for r in range(rows):
        for c in range(cols):
            p = cv2.perspectiveTransform(np.array([[[c + 0.5, r + 0.5]]], np.float32), H)[0, 0]
            j, i = int(math.floor(p[0])), int(math.floor(p[1]))
            out[r, c] = pred_seen[min(max(i, 0), R - 1), min(max(j, 0), C - 1)]
    return out


def border_rank_ok(bits, kind):
    """Would the decode route try the true (upright) orientation? It ranks the quarter
    turns by agreement of the border with the fixed pattern and tries the best two
    (rect: 0 and 2 only)."""
    rows, cols = bits.shape
    v, m = pattern(rows, cols)
    turns = [0, 1, 2, 3] if kind == "square" else [0, 2]
    scores = []
    for k in turns:
        g = np.rot90(bits, -k) if k else bits   # upright grid seen under turn k, turned back
        g = np.rot90(bits, k)
        scores.append(int((g[m] == v[m]).sum()) if g.shape == v.shape else -1)
    s0 = scores[0]
    better = sum(1 for s in scores[1:] if s > s0)
    return better < (2 if kind == "square" else 1)


def by_pitch(oks, pitches, bands):
    """Success rate and count per module-pitch band [lo, hi), as one line."""
    parts = []
    for lo, hi in bands:
        sel = (pitches >= lo) & (pitches < hi)
        parts.append("%g-%g px %.3f (%d)" % (lo, round(hi), oks[sel].mean() if sel.any() else 0.0, sel.sum()))
    return ", ".join(parts)


READ_CROPS = os.path.join(ROOT, "build", "bin", "read_crops")
# module-pitch bands of the decoders' breakdowns, [lo, hi) px
DECODER_PITCH_BANDS = [(3, 4), (4, 5), (5, 7), (7, 10), (10, 14.01)]


def symbol_kind(name):
    """The symbol size a decoder reads: "square" or "rect"."""
    return "square" if name in ("square", "aligned_square16") else "rect"


def read_like_the_reader(name, warps, uins):
    """Hand the raw warps to the product's own grid reader (bench/recognition/read_crops) with the
    application's default options: every quarter turn, hard decoding, then soft decoding with
    erasures, at most 4 corrected codewords. This is what a warped symbol meets in the pipeline;
    the dmtxread figure above reads the network's hard bits only. Returns the per-crop successes,
    or None when the tool is not built."""
    if not os.path.exists(READ_CROPS):
        print("  (build/bin/read_crops not built: no reader figure)")
        return None
    td = tempfile.mkdtemp()
    try:
        with open(os.path.join(td, "crops.csv"), "w") as f:
            for i, (w, u) in enumerate(zip(warps, uins)):
                cv2.imwrite(os.path.join(td, "%d.png" % i), w)
                f.write("%d.png,%s\n" % (i, u))
        r = subprocess.run([READ_CROPS, MODELS, "square16" if name == "aligned_square16" else name, td],
                           capture_output=True, check=True, text=True)
    finally:
        shutil.rmtree(td)
    oks, soft, wrong = [], 0, 0
    for line in r.stdout.splitlines():
        if line.startswith("summary:"):
            continue
        f = line.split(",")
        ok = f[3] == "1" and f[2] == f[1]
        oks.append(ok)
        soft += ok and f[4] == "dmdecode_soft"
        wrong += f[3] == "1" and f[2] != f[1]
    oks = np.array(oks, bool)
    print("  read by the reader (application defaults): %.4f, %d of them only with erasures, wrong UINs %d" % (
        oks.mean(), soft, wrong))
    return oks


def frame_crops(folders, name, n, seed, jitter):
    """Decoder warps cut from folders of frames, each with a `labels.csv` that gives each symbol's true
    outer corners (`make_frames` writes them): the same outline warp as the generated crops, with
    +-jitter module corner jitter, but from frames drawn by another generator. Yields up to n
    (warp as the reader receives it, network input, target as seen, uin, module corners, polarity,
    pitch)."""
    import csv
    kind = symbol_kind(name)
    rows, cols = symbols.SIZES[kind]
    size = "%dx%d" % (rows, cols)
    modules = np.array([[0, rows], [0, 0], [cols, 0], [cols, rows]], np.float32)
    outer, (w, h), (R, C) = datasets.WARP_LAYOUT[name]
    rng = np.random.default_rng(seed)
    td = tempfile.mkdtemp()
    count = 0

    def labelled():
        for folder in folders:
            with open(os.path.join(folder, "labels.csv")) as f:
                for row in csv.DictReader(f):
                    yield folder, row

    for folder, row in labelled():
        if count >= n:
            break
        if row["size"] != size or not row["uin"] or "corner0_x" not in row:
            continue
        frame = cv2.imread(os.path.join(folder, row["file"]), cv2.IMREAD_COLOR)
        # corners: the L, the far end of the finder side up the left edge, the opposite corner,
        # the far end of the bottom finder side; in module coordinates (column, row down)
        px = np.array([[float(row["corner%d_%s" % (i, a)]) for a in "xy"] for i in range(4)], np.float32)
        H = cv2.getPerspectiveTransform(modules, px)
        pitch = float(row["pitch_px"])
        # MicroUNet16 always gets the L at the bottom left
        mc = datasets.outline_corners(outer, 0 if name == "aligned_square16" else datasets.random_turns(rng, kind))
        quad = cv2.perspectiveTransform(mc.reshape(-1, 1, 2), H.astype(np.float64)).reshape(-1, 2)
        quad += rng.uniform(-jitter, jitter, quad.shape) * pitch
        warp = cv2.cvtColor(render.warp_quad(frame, quad, w, h), cv2.COLOR_BGR2GRAY)
        grid = symbols.encode(row["uin"], kind, td)
        yield warp, datasets.decoder_input(name, warp), datasets.grid_as_seen(grid, mc, R, C), row["uin"], mc, row["polarity"], pitch
        count += 1
    shutil.rmtree(td)


def generated_crops(name, n, seed, jitter, whole, registration):
    """Decoder warps drawn from the validation pool, as `frame_crops` yields them."""
    kind = symbol_kind(name)
    pools = {k: symbols.load_pool(k, "val") for k in ("square", "rect")}
    uins = pools[kind][0]
    rng = np.random.default_rng(seed)
    for i in range(n):
        pol = "dark" if i % 2 == 0 else "light"
        info = {}
        if name == "aligned_square16":
            g, t, idx, mc = datasets.mu16_sample(rng, pools, jitter=jitter, polarity=pol, whole=whole, info=info,
                                                 registration=registration)
        else:
            g, t, idx, mc = datasets.decoder_sample(rng, kind, pools, jitter=jitter, polarity=pol, whole=whole,
                                                    info=info, registration=registration)
        yield info["warp"], g, t, uins[idx], mc, pol, info["pitch"]


def validate_decoder(name, n, seed, jitter=0.3, whole=False, registration=0.0, frames=None):
    kind = symbol_kind(name)
    rows, cols = symbols.SIZES[kind]
    crops = frame_crops(frames, name, n, seed, jitter) if frames else \
        generated_crops(name, n, seed, jitter, whole, registration)
    xs, tg, meta, pitches, warps = [], [], [], [], []
    for warp, g, t, uin, mc, pol, pitch in crops:
        pitches.append(pitch)
        warps.append(warp)
        xs.append(g.astype(np.float32)[None, None] / 255.0)
        tg.append(t)
        meta.append((uin, mc, pol))
    n = len(xs)
    shape = xs[0].shape
    outs, timing = ort(os.path.join(MODELS, name + ".onnx"), shape, xs, repeat=200)
    R, C = tg[0].shape
    n_mod_ok, n_exact, n_read, n_rank = 0, 0, 0, 0
    per_pol = {"dark": [0, 0], "light": [0, 0]}
    jobs = []
    td = tempfile.mkdtemp()
    for i in range(n):
        logits = outs[i][0].reshape(R, C)
        pred = (1 / (1 + np.exp(-logits)) > 0.5).astype(np.uint8)
        t = tg[i]
        uin, mc, pol = meta[i]
        if name == "aligned_square16":
            pred_in, t_in = pred[1:15, 1:15], t[1:15, 1:15]
        else:
            pred_in, t_in = pred, t
        n_mod_ok += int((pred_in == t_in).sum())
        n_exact += int((pred_in == t_in).all())
        if name == "aligned_square16":
            up = pred[1:15, 1:15].copy()    # already upright: L bottom-left
        else:
            up = upright_from_seen(pred, mc, rows, cols)
        ok_rank = border_rank_ok(up, kind)
        n_rank += ok_rank
        v, m = pattern(rows, cols)
        forced = up.copy()
        forced[m] = v[m]
        jobs.append((i, forced, ok_rank, uin, pol))
    def work(j):
        i, forced, ok_rank, uin, pol = j
        got = read_with_dmtx(forced, os.path.join(td, "%d.png" % i))
        return (got == uin) and ok_rank, got, uin, pol
    with ThreadPoolExecutor(4) as ex:
        res = list(ex.map(work, jobs))
    shutil.rmtree(td)
    wrong = 0
    for ok, got, uin, pol in res:
        n_read += ok
        per_pol[pol][0] += ok
        per_pol[pol][1] += 1
        if got and got != uin:
            wrong += 1
    print("%s: %d crops (+/-%.1f module corner jitter%s)" % (
        name, n, jitter, (", cut from the frames in " + ", ".join(frames)) if frames else
        (", whole outline turned/scaled/shifted" if whole else "") + ", half light-on-dark" +
        (", motion smear up to %.1f modules" % render.MAX_SMEAR_MODULES if render.MAX_SMEAR_MODULES else "")))
    print("  module accuracy %.4f, exact grids %.3f" % (n_mod_ok / (n * rows * cols), n_exact / n))
    print("  UIN read rate %.4f (dark-on-light %.4f, light-on-dark %.4f), wrong UINs %d, orientation ranked %.4f" % (
        n_read / n, per_pol["dark"][0] / max(1, per_pol["dark"][1]), per_pol["light"][0] / max(1, per_pol["light"][1]),
        wrong, n_rank / n))
    oks = np.array([r[0] for r in res], bool)
    ps = np.array(pitches)
    print("  UIN read rate by module pitch: " + by_pitch(oks, ps, DECODER_PITCH_BANDS))
    print("  from 4 px up: %.4f" % oks[ps >= 4].mean())
    reader_oks = read_like_the_reader(name, warps, [m[0] for m in meta])
    if reader_oks is not None:
        print("  read by the reader, by module pitch: " + by_pitch(reader_oks, ps, DECODER_PITCH_BANDS))
    if timing:
        print("  ONNX Runtime, one thread: median %.2f ms, p95 %.2f ms" % timing)
    if name in ("square", "rect"):
        import snet_export
        header, tensors = snet_export.load(os.path.join(MODELS, name + ".snet"))
        md = 0.0
        for i in range(min(n, 50)):
            y = snet_export.run(header, tensors, xs[i])
            md = max(md, float(np.abs(y.ravel() - outs[i][0]).max()))
        print("  snet blob (numpy reference executor) vs ONNX Runtime: max |diff| %.2e over %d crops" % (md, min(n, 50)))
        snet_run = os.path.join(ROOT, "build-models", "snet_run")
        if os.path.exists(snet_run):
            td = tempfile.mkdtemp()
            data = b"".join(np.ascontiguousarray(x, np.float32).tobytes() for x in xs)
            subprocess.run([snet_run, os.path.join(MODELS, name + ".snet"), os.path.join(td, "o")], input=data,
                           check=True, capture_output=True)
            md = 0.0
            for i in range(n):
                y = np.fromfile(os.path.join(td, "o.%d.f32" % i), np.float32)
                md = max(md, float(np.abs(y - outs[i][0]).max()))
            shutil.rmtree(td)
            print("  snet blob (C++ SnetEngine) vs ONNX Runtime: max |diff| %.2e over %d crops" % (md, n))
    return n_read / n


# ------------------------------------------------------------------ constellation

def peaks(h, thr):
    """8-neighbour maxima above thr (equal neighbours do not suppress), like the engine."""
    H, W = h.shape
    p = np.pad(h, 1, constant_values=-1)
    ok = h > thr
    for dy in (-1, 0, 1):
        for dx in (-1, 0, 1):
            if dy == 0 and dx == 0:
                continue
            ok &= h >= p[1 + dy:1 + dy + H, 1 + dx:1 + dx + W]
    ys, xs = np.nonzero(ok)
    return np.stack([xs, ys], 1).astype(np.float32)


def validate_constellation(name, n, seed):
    kind = name.rsplit("_", 1)[1]
    pools = {k: symbols.load_pool(k, "val") for k in ("square", "rect")}
    rng = np.random.default_rng(seed)
    xs, cents, tgts = [], [], []
    for i in range(n):
        band, tgt, c = datasets.constellation_sample(rng, kind, pools, polarity="dark" if i % 2 == 0 else "light")
        xs.append(band.astype(np.float32)[None, None] / 255.0)
        cents.append(c)
        tgts.append(tgt)
    shape = xs[0].shape
    outs, timing = ort(os.path.join(MODELS, name + ".onnx"), shape, xs, repeat=100)
    Hh, Wh = 76, shape[3] // 2
    tp = fp = fn = 0
    ok8 = 0
    ch1_hits = ch1_tot = ch2_hits = ch2_tot = 0
    per = []
    for i in range(n):
        hm = 1 / (1 + np.exp(-outs[i][0].reshape(3, Hh, Wh)))
        pk = peaks(hm[0], 0.3)
        c = cents[i]
        inside = (c[:, 0] >= -0.5) & (c[:, 0] <= Wh - 0.5) & (c[:, 1] >= -0.5) & (c[:, 1] <= Hh - 0.5)
        c = c[inside]
        used = np.zeros(len(c), bool)
        t_ok = 0
        for p in pk:
            if len(c) == 0:
                fp += 1
                continue
            d = np.abs(c - p).max(1)
            d[used] = 1e9
            j = int(np.argmin(d))
            if d[j] <= 1.0:
                used[j] = True
                t_ok += 1
            else:
                fp += 1
        tp += t_ok
        fn += int((~used).sum())
        ok8 += len(pk) >= 8
        per.append(t_ok / max(1, len(c)))
        # channels 1 and 2: a peak above their thresholds within one cell of each finder / timing module
        for ch, thr, acc in ((1, 0.15, "1"), (2, 0.2, "2")):
            tgt = tgts[i][ch]
            tp_c = peaks(tgt, 0.45)
            pk_c = peaks(hm[ch], thr)
            for q in tp_c:
                hit = len(pk_c) > 0 and np.abs(pk_c - q).max(1).min() <= 1.0
                if ch == 1:
                    ch1_hits += hit
                    ch1_tot += 1
                else:
                    ch2_hits += hit
                    ch2_tot += 1
    prec = tp / max(1, tp + fp)
    rec = tp / max(1, tp + fn)
    print("%s: %d aligned crops from jittered detections (half light-on-dark)" % (name, n))
    print("  channel 0 peaks (>0.3) within one cell of a dark module centre: precision %.4f recall %.4f" % (prec, rec))
    print("  crops with >= 8 peaks %.4f; crops with recall >= 0.9: %.4f" % (ok8 / n, float(np.mean(np.array(per) >= 0.9))))
    print("  channel 1 finder modules with a peak > 0.15 within one cell: %.4f; channel 2 timing modules > 0.2: %.4f" % (
        ch1_hits / max(1, ch1_tot), ch2_hits / max(1, ch2_tot)))
    if timing:
        print("  ONNX Runtime, one thread: median %.2f ms, p95 %.2f ms" % timing)
    return prec, rec


# ------------------------------------------------------------------ detector

def decode_detection(boxes, scores, angles):
    """The engine's decoding: best box, IoU >= 0.5 weighted angle vote."""
    m = scores.max(1)
    b = int(np.argmax(m))
    bb = boxes[b] * 256
    B = boxes * 256
    ix = np.maximum(0, np.minimum(bb[2], B[:, 2]) - np.maximum(bb[0], B[:, 0]))
    iy = np.maximum(0, np.minimum(bb[3], B[:, 3]) - np.maximum(bb[1], B[:, 1]))
    inter = ix * iy
    area = (B[:, 2] - B[:, 0]) * (B[:, 3] - B[:, 1])
    iou = inter / (area + (bb[2] - bb[0]) * (bb[3] - bb[1]) - inter + 1e-9)
    sel = (iou >= 0.5) & (m >= 0.05)
    W = m[sel].sum()
    acc = (angles[sel] * m[sel, None]).sum(0) / max(1e-9, W)
    is_rect = scores[b, 0] >= scores[b, 1]
    ang = math.atan2(acc[0], acc[1]) * 0.5 if is_rect else math.atan2(acc[4], acc[5]) * 0.25
    return m[b], is_rect, ang, bb


def box_iou(a, b):
    ix = max(0, min(a[2], b[2]) - max(a[0], b[0]))
    iy = max(0, min(a[3], b[3]) - max(a[1], b[1]))
    i = ix * iy
    u = (a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - i
    return i / u if u > 0 else 0.0


def validate_detector(n, seed, empty_share=0.1):
    pools = {k: symbols.load_pool(k, "val") for k in ("square", "rect")}
    rng = np.random.default_rng(seed)
    xs, tg = [], []
    for i in range(n):
        x, t = datasets.detector_sample(rng, pools, empty_p=empty_share)
        xs.append(x.astype(np.float32)[None] / 255.0)
        tg.append(t)
    outs, timing = ort(os.path.join(MODELS, "aligned_detector.onnx"), (1, 3, 256, 256), xs, repeat=200)
    n_sym = n_ok = n_cls = n_box = n_conf = 0
    n_empty = n_fp = 0
    errs = []
    by_kind = {"rect": [0, 0], "square": [0, 0]}
    oks, pitches = [], []
    for i in range(n):
        boxes = outs[i][0].reshape(-1, 4)
        scores = outs[i][1].reshape(boxes.shape[0], -1)
        angles = outs[i][2].reshape(boxes.shape[0], -1)
        s, is_rect, ang, bb = decode_detection(boxes, scores, angles)
        t = tg[i]
        if t is None:
            n_empty += 1
            n_fp += s >= DET_CONF
            continue
        n_sym += 1
        conf = s >= DET_CONF
        cls = is_rect == (t["kind"] == "rect")
        iou = box_iou(bb, t["box"])
        n_conf += conf
        n_cls += cls
        n_box += iou >= 0.5
        ok = conf and cls and iou >= 0.5
        n_ok += ok
        by_kind[t["kind"]][0] += ok
        by_kind[t["kind"]][1] += 1
        oks.append(bool(ok))
        pitches.append(t["pitch"])
        if cls:
            period = math.pi if t["kind"] == "rect" else math.pi / 2
            d = (ang - t["angle"]) % period
            d = min(d, period - d)
            errs.append(math.degrees(d))
    errs = np.array(errs)
    print("aligned_detector: %d frames (%d with a symbol, %d empty), 1280x720, region 0.7" % (n, n_sym, n_empty))
    if n_sym:
        print("  box and class right (score >= %.5f, class, IoU >= 0.5 with the virtual box): %.4f "
              "(rect %.4f, square %.4f)" % (DET_CONF, n_ok / n_sym, by_kind["rect"][0] / max(1, by_kind["rect"][1]),
                                            by_kind["square"][0] / max(1, by_kind["square"][1])))
        print("  above threshold %.4f, class %.4f, IoU >= 0.5 %.4f" % (n_conf / n_sym, n_cls / n_sym, n_box / n_sym))
        print("  by module pitch: " + by_pitch(np.array(oks, bool), np.array(pitches),
                                               [(3, 5), (5, 7), (7, 10), (10, 14.01)]))
    if len(errs):
        print("  angle error (deg): median %.2f, p90 %.2f, p99 %.2f" % (np.median(errs), np.percentile(errs, 90),
                                                                      np.percentile(errs, 99)))
    print("  empty frames above threshold: %d of %d (%.4f)" % (n_fp, n_empty, n_fp / max(1, n_empty)))
    if timing:
        print("  ONNX Runtime, one thread: median %.2f ms, p95 %.2f ms" % timing)


# The fixed validation seed of each hard case; training seeds its workers from --seed (1 by default)
# and the worker number, with the clock, so it never draws these sets.
CASE_SEEDS = {"dotpeen": 33101, "glare": 33102, "light": 33103, "small": 33104}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("name")
    ap.add_argument("--n", type=int, default=1000)
    ap.add_argument("--seed", type=int, default=777)
    ap.add_argument("--jitter", type=float, default=0.3)
    ap.add_argument("--whole", action="store_true", help="decoders: also turn, scale and shift the whole outline")
    ap.add_argument("--registration", type=float, default=0.0,
                    help="decoders: first move the outline's corners the way registration misses them "
                    "(this factor on the measured spread; 0: off)")
    ap.add_argument("--frames", nargs="+", help="decoders: cut the crops from these folders of frames (labels.csv "
                    "with the true corners, as bench/recognition's make_frames writes it) instead of drawing them")
    ap.add_argument("--models", help="folder of the model files to validate (default: models/)")
    ap.add_argument("--surroundings", action="store_true",
                    help="detector and decoders: frames and warps with mirrored room bands and the item's edge, "
                    "as `train.py --surroundings`")
    ap.add_argument("--max-smear", type=float, default=1.5,
                    help="decoders: longest motion smear drawn, in modules (0: the training's whole range, up to "
                    "2.7 modules at 3 px of pitch, where a smear of two modules leaves nothing to read)")
    ap.add_argument("--empty-share", type=float, default=0.1,
                    help="detector: share of frames without a symbol (1: empty frames only)")
    ap.add_argument("--case", choices=render.HARD_CASES,
                    help="draw every sample as this hard case, on the case's own fixed seed (unless --seed is "
                    "given): " + ", ".join("%s %d" % (c, s) for c, s in CASE_SEEDS.items()))
    ap.add_argument("--half-res", action="store_true",
                    help="detector: frames drawn at half resolution, as the training did before `--full-res`")
    a = ap.parse_args()
    if a.case:
        render.HARD_CASE = a.case
        if a.seed == ap.get_default("seed"):
            a.seed = CASE_SEEDS[a.case]
    if a.models:
        global MODELS
        MODELS = os.path.abspath(a.models)
    datasets.SURROUNDINGS = a.surroundings
    # the engine receives full-resolution frames
    datasets.FULL_RES = not a.half_res
    cv2.setNumThreads(2)
    datasets.keep_freed_memory()
    if a.name in ("square", "rect", "aligned_square16"):
        render.MAX_SMEAR_MODULES = a.max_smear or None
        validate_decoder(a.name, a.n, a.seed, a.jitter, a.whole, a.registration, a.frames)
    elif a.name.startswith("aligned_constellation_"):
        validate_constellation(a.name, a.n, a.seed)
    elif a.name == "aligned_detector":
        validate_detector(a.n, a.seed, a.empty_share)
    else:
        raise SystemExit("unknown model " + a.name)


if __name__ == "__main__":
    main()
