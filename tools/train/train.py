#!/usr/bin/python3
"""Train one of the six recognition networks on generated data and export it.

    /usr/bin/python3 tools/train/train.py MODEL [--steps N] [--batch B] [--threads T] [--workers W]

MODEL is one of: aligned_detector, aligned_constellation_rect, aligned_constellation_square,
square, rect, aligned_square16. Checkpoints go to tools/train/runs/MODEL/ and a restarted
run resumes from the last one; the exported model goes to models/MODEL.onnx (and, for the
grid decoders, models/MODEL.snet).
"""
import argparse
import copy
import math
import os
import sys
import time

import cv2
import numpy as np
import torch
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import datasets  # noqa: E402
import nets  # noqa: E402
import render  # noqa: E402
import symbols  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(HERE))
MODELS = os.path.join(ROOT, "models")
RUNS = os.path.join(HERE, "runs")

NAMES = ["aligned_detector", "aligned_constellation_rect", "aligned_constellation_square",
         "square", "rect", "aligned_square16", "aligned_constellation"]

DET_GRID = 32
DET_STRIDE = 8.0
DET_ANCHOR = 32.0
DET_ROW0 = 48
DET_ROWS = 160
OUTLINE_ERROR_SHARE = 0.5
REGISTRATION_SHARE = 0.0    # --registration-share
REGISTRATION_SPREAD = 1.25
HARD_NEGATIVE_WEIGHT = 0.5  # --hard-negative-weight
HARD_POSITIVE_WEIGHT = 0.0  # --hard-positive-weight
BOX_WEIGHT = 1.0            # --box-weight
ANGLE_WEIGHT = 1.0          # --angle-weight
UNDERSIZE_WEIGHT = 1.0      # --undersize-weight
# The trained detector's boxes come out a few percent small on frames it has not seen, mostly at
# large pitch, and an undersized box cuts the symbol off in the aligned crop while an oversized one
# only lowers the crop's pixels per module: the exported file's boxes are scaled by this factor.
EXPORT_BOX_SCALE = 1.0      # --box-scale
EXPORT_BOX_POOL = 0         # --box-pool
EXPORT_POOL_POWER = 2.0     # the box average weighs each cell by its score to this power
HARD_MODULES = 0            # --hard-modules
HARD_MODULES_WEIGHT = 0.1
RING_BOXES = False          # --ring-boxes
RING_BOX_WEIGHT = 0.2
RING_SCORES = False         # --ring-scores
TURNED_COPIES = False       # --turned-copies
HARD_SHARE = 0.0            # --hard-share
HARD_CASES = render.HARD_CASES   # --hard-cases
DETECTOR_WIDTHS = nets.Detector.WIDTHS   # --detector-widths, or those of the checkpoint resumed
DETECTOR_LCN = False                     # --detector-lcn, or as the checkpoint resumed
DECODER_WIDTHS = None       # --decoder-widths, or those of the checkpoint resumed; None: the default
CONSTELLATION_HARD_CELLS = 16
CONSTELLATION_HARD_WEIGHT = 0.3


# ------------------------------------------------------------------ samples

def make_sample(name, rng, pools):
    """One (input float32 array, target dict of arrays) pair."""
    if name in ("square", "rect", "aligned_square16"):
        if REGISTRATION_SHARE and rng.random() < REGISTRATION_SHARE:
            # outlines as the registration gives them, systematic errors and all, a little wider spread
            warp = dict(jitter=rng.uniform(0.0, 0.25), registration=REGISTRATION_SPREAD)
        else:
            # half the warps as registration delivers them at its worst: the whole outline off
            warp = dict(jitter=rng.uniform(0.2, 0.6), whole=rng.random() < OUTLINE_ERROR_SHARE)
        if name == "aligned_square16":
            g, t, _, _ = datasets.mu16_sample(rng, pools, **warp)
        else:
            g, t, _, _ = datasets.decoder_sample(rng, name, pools, **warp)
        return g[None].astype(np.float32) / 255.0, {"grid": t}
    if name.startswith("aligned_constellation_"):
        kind = name.rsplit("_", 1)[1]
        band, tgt, _ = datasets.constellation_sample(rng, kind, pools)
        return band[None].astype(np.float32) / 255.0, {"heat": tgt}
    if name == "aligned_detector":
        return detector_training_pair(*detector_input(rng, pools))
    raise ValueError(name)


def detector_training_pair(x, tg):
    return x.astype(np.float32) / 255.0, detector_targets(tg)


def as_tensors(x, t):
    return torch.from_numpy(x), {k: torch.from_numpy(v) for k, v in t.items()}


def detector_input(rng, pools):
    """A detector frame as training sees it (uint8 3 x DET_ROWS x 256) and its truth (or None)."""
    x, tg = datasets.detector_sample(rng, pools, empty_p=0.4)
    # The 1280x720 region fills rows 56..199 of the letterbox; training sees rows
    # DET_ROW0..DET_ROW0+DET_ROWS (with grey rows on both sides), which is the same
    # convolution over the part that matters at a third less cost.
    x = x[:, DET_ROW0:DET_ROW0 + DET_ROWS]
    if tg is not None:
        tg = dict(tg)
        tg["box"] = tg["box"] - np.array([0, DET_ROW0, 0, DET_ROW0])
    return x, tg


def turned_half(x, tg):
    """The same frame turned half a turn: the window is symmetric about its centre, and the
    angle targets (sines and cosines of two and four times the angle) do not change."""
    x = x[:, ::-1, ::-1].copy()
    if tg is None:
        return x, None
    H, W = x.shape[1:]
    x0, y0, x1, y1 = tg["box"]
    return x, dict(tg, box=np.array([W - x1, H - y1, W - x0, H - y0]), angle=tg["angle"] + math.pi)


def detector_targets(tg):
    """Dense targets on the 32x32 grid: every cell near the symbol centre predicts the
    whole box, the class and the angle, so that the engine's IoU vote agrees."""
    G = DET_GRID
    GH = DET_ROWS // int(DET_STRIDE)
    cls = np.zeros((2, GH, G), np.float32)
    wgt = np.ones((GH, G), np.float32)          # score loss weight (0 = ignore)
    pos = np.zeros((GH, G), np.float32)
    breg = np.zeros((GH, G), np.float32)       # cells that learn the box and the angle
    box = np.zeros((4, GH, G), np.float32)
    ang = np.zeros((6, GH, G), np.float32)
    amask = np.zeros((6, GH, G), np.float32)
    if tg is not None:
        x0, y0, x1, y1 = tg["box"]
        cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
        bw, bh = x1 - x0, y1 - y0
        r = max(5.0, 0.28 * min(bw, bh))
        ys, xs = np.mgrid[0:GH, 0:G].astype(np.float32)
        pcx, pcy = (xs + 0.5) * DET_STRIDE, (ys + 0.5) * DET_STRIDE
        d = np.sqrt((pcx - cx) ** 2 + (pcy - cy) ** 2)
        p = d <= r
        if not p.any():
            iy, ix = int(np.clip(cy // DET_STRIDE, 0, GH - 1)), int(np.clip(cx // DET_STRIDE, 0, G - 1))
            p[iy, ix] = True
        ign = (d <= 2.0 * r) & ~p
        k = 0 if tg["kind"] == "rect" else 1
        cls[k][p] = 1.0
        if RING_SCORES:
            # the ring's scores fade from one half to nothing, so that the best cell, whose box
            # the engine takes, lies near the centre
            cls[k][ign] = 0.5 * np.clip((2.0 * r - d[ign]) / r, 0.0, 1.0)
        else:
            wgt[ign] = 0.0
        pos[p] = 1.0
        box[0] = cx / DET_STRIDE - (xs + 0.5)
        box[1] = cy / DET_STRIDE - (ys + 0.5)
        box[2] = math.log(bw / DET_ANCHOR)
        box[3] = math.log(bh / DET_ANCHOR)
        a = tg["angle"]
        vec = [math.sin(2 * a), math.cos(2 * a), math.sin(2 * a), math.cos(2 * a), math.sin(4 * a), math.cos(4 * a)]
        for i in range(6):
            ang[i] = vec[i]
        # Cells of the ring around the centre see the symbol too, and the engine takes the best
        # cell, whichever it is: with `--ring-boxes` they learn the same box and angle, with a
        # small weight, as they see less of the symbol than the centre cells
        breg[p] = 1.0
        if RING_BOXES:
            breg[ign] = RING_BOX_WEIGHT
        if k == 0:
            amask[:] = breg[None]
        else:
            amask[4:6] = breg[None]
    return {"cls": cls, "wgt": wgt, "pos": pos, "breg": breg, "box": box, "ang": ang, "amask": amask}


class Stream(torch.utils.data.IterableDataset):
    def __init__(self, name, seed, split="train"):
        self.name, self.seed, self.split = name, seed, split

    def __iter__(self):
        cv2.setNumThreads(1)
        torch.set_num_threads(1)
        info = torch.utils.data.get_worker_info()
        wid = info.id if info is not None else 0
        rng = np.random.default_rng([self.seed, wid, int(time.time() * 1000) % 100000])
        pools = {k: symbols.load_pool(k, self.split) for k in ("square", "rect")}
        for x, t in self._samples(rng, pools):
            yield as_tensors(x, t)

    @staticmethod
    def _pick_case(rng):
        """The hard case the next sample is drawn as: one of render.HARD_CASES, each as often, for
        HARD_SHARE of the samples. Draws nothing without a share, so the samples stay as before."""
        if HARD_SHARE > 0:
            render.HARD_CASE = (HARD_CASES[int(rng.integers(len(HARD_CASES)))]
                                if rng.random() < HARD_SHARE else None)

    def _samples(self, rng, pools):
        if self.name == "aligned_detector" and TURNED_COPIES:
            # a full-resolution frame costs many steps' worth of drawing: each serves twice, as drawn
            # and turned, and a shuffle keeps the two apart within a batch
            pool = []
            while True:
                self._pick_case(rng)
                x, tg = detector_input(rng, pools)
                pool += [detector_training_pair(x, tg), detector_training_pair(*turned_half(x, tg))]
                while len(pool) > 48:
                    yield pool.pop(int(rng.integers(len(pool))))
        while True:
            self._pick_case(rng)
            yield make_sample(self.name, rng, pools)


def fixed_set(name, n, seed=12345):
    """A fixed validation set from the validation pool (UINs disjoint from training)."""
    path = os.path.join(HERE, "data", "valset_%s_%d_%d_%s%s%s%s%s.pt" % (
        name, n, seed, symbols.POOL_VERSION, "_surroundings" if datasets.SURROUNDINGS else "",
        "_smear%g" % render.MAX_SMEAR_MODULES if render.MAX_SMEAR_MODULES else "",
        "_dark%g" % render.DARK_SHARE if render.DARK_SHARE != 0.5 else "",
        "_small%g" % datasets.SMALL_PITCH_SHARE if datasets.SMALL_PITCH_SHARE else ""))
    if os.path.exists(path):
        return torch.load(path)
    rng = np.random.default_rng(seed)
    pools = {k: symbols.load_pool(k, "val") for k in ("square", "rect")}
    xs, ts = [], []
    for _ in range(n):
        x, t = make_sample(name, rng, pools)
        x, t = as_tensors(x, t)
        xs.append(x)
        ts.append(t)
    data = (torch.stack(xs), {k: torch.stack([t[k] for t in ts]) for k in ts[0]})
    torch.save(data, path)
    return data


# ------------------------------------------------------------------ nets and losses

def grid_decoder(name, widths=()):
    """The grid decoder of `name`; the rect decoder's input is not background-normalised by the
    reader, so its network starts with the local-contrast front end."""
    return nets.GridDecoder(*widths, hp=5.0 if name == "rect" else 0.0)


def build(name):
    if name in ("square", "rect", "aligned_square16"):
        return grid_decoder(name, DECODER_WIDTHS or ())
    if name.startswith("aligned_constellation"):
        return nets.Constellation()
    return nets.Detector(DETECTOR_WIDTHS, DETECTOR_LCN)


def unfold_exported(name, path, seed):
    """The weights of an exported detector or constellation file, its normalisations put back
    (`nets.unfold_into`) from its convolutions' outputs on 32 training samples; exporting them
    again with the same options (for the detector, --box-scale and --box-pool) gives the same file."""
    import onnx
    from onnx import numpy_helper
    graph = onnx.load(path).graph
    inits = {i.name: torch.from_numpy(numpy_helper.to_array(i).copy()) for i in graph.initializer}
    folded = [(inits[n.input[1]], inits[n.input[2]]) for n in graph.node if n.op_type == "Conv"]
    rng = np.random.default_rng(seed)
    pools = {k: symbols.load_pool(k, "train") for k in ("square", "rect")}
    if name == "aligned_detector":
        # the export added the box scale to the head's size biases; training goes on without it
        head_b = folded[-1][1].clone()
        head_b[2:4] -= math.log(EXPORT_BOX_SCALE)
        folded[-1] = (folded[-1][0], head_b)
        net = nets.Detector(tuple(folded[i][0].shape[0] for i in (0, 1, 2, 4, 8)), folded[0][0].shape[1] > 3)
    else:
        net = nets.Constellation()
        name = "aligned_constellation_square"
    xs = [torch.from_numpy(make_sample(name, rng, pools)[0]) for _ in range(32)]
    return nets.unfold_into(net, folded, torch.stack(xs)).state_dict()


def detector_widths(state):
    """The channel widths of a detector checkpoint's weights."""
    return tuple(state[k].shape[0] for k in ("b1.0.weight", "b2.0.weight", "b3.0.weight", "b5.0.weight",
                                             "f2.0.weight"))


def detector_lcn(state):
    """Whether a detector checkpoint's first convolution reads the local-contrast channels."""
    return state["b1.0.weight"].shape[1] > 3


def initial_weights(source):
    """Weights to start from: a run's name, a checkpoint file, or an exported ONNX file (its
    initialisers carry the network's parameter names, so a shipped model can be trained on)."""
    if source.endswith(".onnx"):
        import onnx
        from onnx import numpy_helper
        return {i.name: torch.from_numpy(numpy_helper.to_array(i).copy()) for i in onnx.load(source).graph.initializer}
    return torch.load(source if os.path.isfile(source) else os.path.join(RUNS, source, "ckpt.pt"))["net"]


def decoder_widths(state):
    """The channel widths of a grid decoder checkpoint's weights."""
    return tuple(state["enc.%d.weight" % i].shape[0] for i in (0, 1, 3, 5))


def loss_fn(name, net, x, t):
    out = net(x)
    if name in ("square", "rect"):
        bce = F.binary_cross_entropy_with_logits(out, t["grid"], reduction="none")
        if not HARD_MODULES:
            return bce.mean()
        # a read fails on the few modules a crop gets wrong, which the mean over all of them
        # hardly sees: each crop's worst modules count again
        worst = bce.flatten(1).topk(HARD_MODULES, dim=1).values
        return bce.mean() + worst.mean() * HARD_MODULES_WEIGHT
    if name == "aligned_square16":
        w = torch.full_like(t["grid"], 0.2)
        w[:, 1:15, 1:15] = 1.0
        return F.binary_cross_entropy_with_logits(out, t["grid"], weight=w)
    if name.startswith("aligned_constellation"):
        h = t["heat"]
        w = 1.0 + 10.0 * h
        l_map = F.binary_cross_entropy_with_logits(out, h, weight=w)
        # stray channel-0 peaks away from every module centre spoil registration's outline, however
        # few they are: push the strongest background cells of each crop down
        bg = out[:, 0].masked_fill(h[:, 0] >= 0.01, -30.0).flatten(1)
        top = bg.topk(CONSTELLATION_HARD_CELLS, dim=1).values
        return l_map + F.softplus(top - 1.0).mean() * CONSTELLATION_HARD_WEIGHT
    # detector
    cls_logit = out[:, 4:6]
    wgt = t["wgt"][:, None]
    pos = t["pos"]
    bce = F.binary_cross_entropy_with_logits(cls_logit, t["cls"], reduction="none")
    pw = 1.0 + 4.0 * t["cls"]
    l_cls = (bce * wgt * pw).sum() / (wgt.sum() * 2 + 1e-6) * 4.0
    npos = pos.sum() + 1e-6
    box_err = F.smooth_l1_loss(out[:, 0:4], t["box"], reduction="none", beta=0.1)
    # a box too small cuts the symbol off in the aligned crop, one too large only lowers the crop's
    # pixels per module a little: weigh the undersized side more
    under = (out[:, 2:4] < t["box"][:, 2:4]).float()
    box_err = torch.cat([box_err[:, 0:2], box_err[:, 2:4] * (1.0 + (UNDERSIZE_WEIGHT - 1.0) * under)], 1)
    breg = t["breg"] if "breg" in t else pos    # validation sets cached before the option
    l_box = (box_err * breg[:, None]).sum() / npos * BOX_WEIGHT
    l_ang = (((out[:, 6:12] - t["ang"]) ** 2) * t["amask"]).sum() / npos * ANGLE_WEIGHT
    # class discrimination on the positive cells (8x32 against 14x14)
    ce = F.cross_entropy(cls_logit, t["cls"].argmax(1), reduction="none")
    l_ce = (ce * pos).sum() / npos
    # hardest negative per frame: the engine keeps only the best cell, so a single confident
    # background cell is a false detection however small its share of the summed loss
    neg = (t["wgt"] > 0) & (t["cls"].amax(1) <= 0)
    cell = cls_logit.max(1).values          # a cell's score, as the engine reads it
    best = cell.masked_fill(~neg, -30.0).flatten(1).max(1).values
    l_hard = F.softplus(best).mean() * HARD_NEGATIVE_WEIGHT
    if HARD_POSITIVE_WEIGHT:
        # and its mirror: a symbol counts when its best cell clears the threshold, so on every frame
        # with a symbol push the best positive cell up, however many weak ones surround it
        has = (pos.flatten(1).amax(1) > 0).float()
        best_pos = cell.masked_fill(pos <= 0, -30.0).flatten(1).max(1).values
        l_hard = l_hard + (F.softplus(-best_pos) * has).mean() * HARD_POSITIVE_WEIGHT
    return l_cls + l_box + l_ang + l_ce + l_hard


# ------------------------------------------------------------------ export

def export(name, net):
    os.makedirs(MODELS, exist_ok=True)
    net.eval()
    path = os.path.join(MODELS, name + ".onnx")
    if name in ("square", "rect", "aligned_square16"):
        net = net.folded()
        shape = {"square": (1, 1, 112, 112), "rect": (1, 1, 64, 256), "aligned_square16": (1, 1, 128, 128)}[name]
        # opset 12 keeps Squeeze's axes as an attribute, as the snet blob expects
        torch.onnx.export(net, torch.zeros(shape), path, input_names=["input"], output_names=["output"],
                          opset_version=12, do_constant_folding=True)
        if name in ("square", "rect"):
            import snet_export
            snet_export.convert(path, os.path.join(MODELS, name + ".snet"))
    elif name == "aligned_constellation":
        # one fully convolutional network serves both fields
        export("aligned_constellation_rect", net)
        export("aligned_constellation_square", net)
        return
    elif name.startswith("aligned_constellation_"):
        W = 360 if name.endswith("rect") else 152
        torch.onnx.export(net, torch.zeros(1, 1, 152, W), path, input_names=["input"], output_names=["heatmaps"],
                          opset_version=13, do_constant_folding=True)
    else:
        if EXPORT_BOX_SCALE != 1.0:
            net = copy.deepcopy(net)
            with torch.no_grad():
                net.head.bias[2:4] += math.log(EXPORT_BOX_SCALE)
        wrap = nets.DetectorExport(net, DET_GRID, DET_STRIDE, DET_ANCHOR, EXPORT_BOX_POOL, EXPORT_POOL_POWER).eval()
        torch.onnx.export(wrap, torch.zeros(1, 3, 256, 256), path, input_names=["images"],
                          output_names=["boxes_norm", "scores", "angle"], opset_version=13,
                          do_constant_folding=True)
    print("exported", path, os.path.getsize(path))


# ------------------------------------------------------------------ main

DEFAULT_STEPS = {"aligned_constellation": 1200, "square": 3000, "rect": 3000, "aligned_square16": 3000,
                 "aligned_constellation_rect": 3000, "aligned_constellation_square": 3000,
                 "aligned_detector": 5000}
DEFAULT_BATCH = {"aligned_constellation": 8, "square": 32, "rect": 32, "aligned_square16": 32,
                 "aligned_constellation_rect": 12, "aligned_constellation_square": 16,
                 "aligned_detector": 24}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("name", choices=NAMES)
    ap.add_argument("--steps", type=int)
    ap.add_argument("--batch", type=int)
    ap.add_argument("--lr", type=float, default=2e-3)
    ap.add_argument("--threads", type=int, default=3)
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--export-only", action="store_true")
    ap.add_argument("--init-from", help="start from another model's checkpoint or ONNX file (weights only)")
    ap.add_argument("--run", help="checkpoint folder under runs/ (default: the model name)")
    ap.add_argument("--out", help="folder for the exported files (default: models/)")
    ap.add_argument("--box-weight", type=float, default=1.0,
                    help="detector: weight of the box regression loss")
    ap.add_argument("--angle-weight", type=float, default=1.0,
                    help="detector: weight of the angle regression loss")
    ap.add_argument("--box-scale", type=float, default=1.0,
                    help="detector: scale the exported file's boxes by this factor")
    ap.add_argument("--box-pool", type=int, default=0,
                    help="detector: the exported file gives each cell the score-weighted mean box of the "
                    "KxK cells around it (odd K; 0: its own box)")
    ap.add_argument("--detector-widths", help="detector: channel widths c1,c2,c3,c5,cf; a narrower "
                    "--init-from detector is widened to them without changing its function")
    ap.add_argument("--detector-lcn", action="store_true",
                    help="detector: local-contrast channels at the input; an --init-from detector without "
                    "them gains them with zero weights, so it starts as the same function")
    ap.add_argument("--decoder-widths", help="square, rect, aligned_square16: channel widths c1,c2,c3,c4; "
                    "a narrower --init-from decoder is widened to them without changing its function")
    ap.add_argument("--undersize-weight", type=float, default=1.0,
                    help="detector: weight of box-size errors on the undersized side")
    ap.add_argument("--hard-modules", type=int, default=0,
                    help="square, rect: also weigh each crop's K worst modules (0: plain mean)")
    ap.add_argument("--ring-boxes", action="store_true",
                    help="detector: the cells around the centre whose score is not trained learn the box too")
    ap.add_argument("--ring-scores", action="store_true",
                    help="detector: the cells around the centre learn scores fading from 0.5 to 0 instead of none")
    ap.add_argument("--full-res", action="store_true",
                    help="detector: draw the frames at full resolution, as the engine receives them")
    ap.add_argument("--turned-copies", action="store_true",
                    help="detector: train on every drawn frame twice, as drawn and turned half a turn")
    ap.add_argument("--surroundings", action="store_true",
                    help="detector: most frames mirror bands of the room, some show the item's edge and the stage; "
                    "decoders: half the warps are drawn so")
    ap.add_argument("--hard-negative-weight", type=float, default=0.5,
                    help="detector: weight of the loss on the best background cell of each frame")
    ap.add_argument("--hard-positive-weight", type=float, default=0.0,
                    help="detector: weight of a loss on the best positive cell of each frame with a symbol")
    ap.add_argument("--registration-share", type=float, default=0.0,
                    help="square, rect, aligned_square16: share of warps whose outline is off the way "
                    "the registration misses it")
    ap.add_argument("--max-smear", type=float, default=0.0,
                    help="longest motion smear drawn, in modules (0: the whole 3..8 px range at any pitch)")
    ap.add_argument("--dark-share", type=float, default=0.5,
                    help="share of dark-on-light marks (the rest light-on-dark)")
    ap.add_argument("--hard-share", type=float, default=0.0,
                    help="share of samples drawn as one of the hard cases (render.HARD_CASES: dot-peen, glare "
                    "across the symbol, light-on-dark, small faint modules), each as often")
    ap.add_argument("--hard-cases", default=",".join(render.HARD_CASES),
                    help="the hard cases --hard-share draws from, comma-separated (default: all four)")
    ap.add_argument("--small-pitch-share", type=float, default=0.0,
                    help="detector frames and decoder warps: share of symbols drawn at 3-6 px module pitch")
    args = ap.parse_args()
    name = args.name
    steps = args.steps or DEFAULT_STEPS[name]
    batch = args.batch or DEFAULT_BATCH[name]
    torch.set_num_threads(args.threads)
    datasets.keep_freed_memory()
    torch.manual_seed(args.seed)
    global MODELS, HARD_MODULES, RING_BOXES, RING_SCORES, BOX_WEIGHT, UNDERSIZE_WEIGHT, DETECTOR_WIDTHS, DETECTOR_LCN
    global ANGLE_WEIGHT
    global DECODER_WIDTHS, EXPORT_BOX_SCALE, EXPORT_BOX_POOL, REGISTRATION_SHARE
    global HARD_POSITIVE_WEIGHT, HARD_NEGATIVE_WEIGHT, TURNED_COPIES, HARD_SHARE, HARD_CASES
    HARD_SHARE = args.hard_share
    HARD_CASES = tuple(c for c in args.hard_cases.split(",") if c)
    unknown = [c for c in HARD_CASES if c not in render.HARD_CASES]
    if unknown or not HARD_CASES:
        ap.error("--hard-cases: one or more of %s" % ", ".join(render.HARD_CASES))
    HARD_POSITIVE_WEIGHT = args.hard_positive_weight
    HARD_NEGATIVE_WEIGHT = args.hard_negative_weight
    REGISTRATION_SHARE = args.registration_share
    EXPORT_BOX_SCALE = args.box_scale
    EXPORT_BOX_POOL = args.box_pool
    HARD_MODULES = args.hard_modules
    RING_BOXES = args.ring_boxes
    RING_SCORES = args.ring_scores
    TURNED_COPIES = args.turned_copies
    if args.out:
        MODELS = os.path.abspath(args.out)
    BOX_WEIGHT = args.box_weight
    ANGLE_WEIGHT = args.angle_weight
    UNDERSIZE_WEIGHT = args.undersize_weight
    datasets.SMALL_PITCH_SHARE = args.small_pitch_share
    render.MAX_SMEAR_MODULES = args.max_smear or None
    render.DARK_SHARE = args.dark_share
    datasets.SURROUNDINGS = args.surroundings
    datasets.FULL_RES = args.full_res
    run = os.path.join(RUNS, args.run or name)
    os.makedirs(run, exist_ok=True)
    ckpt = os.path.join(run, "ckpt.pt")
    if args.detector_widths:
        DETECTOR_WIDTHS = tuple(int(v) for v in args.detector_widths.split(","))
    st = torch.load(ckpt) if os.path.exists(ckpt) else None
    DETECTOR_LCN = args.detector_lcn
    if name == "aligned_detector" and st is not None:
        DETECTOR_WIDTHS = detector_widths(st["net"])
        DETECTOR_LCN = detector_lcn(st["net"])
    decoder = name in ("square", "rect", "aligned_square16")
    if args.decoder_widths:
        DECODER_WIDTHS = tuple(int(v) for v in args.decoder_widths.split(","))
    if decoder and st is not None:
        DECODER_WIDTHS = decoder_widths(st["net"])
    net = build(name)
    opt = torch.optim.Adam(net.parameters(), lr=args.lr)
    step = 0
    if args.init_from and st is None:
        src = initial_weights(args.init_from)
        if decoder and "enc.0.bias" in src:
            # an exported decoder: its normalisations are folded into the convolutions
            plain = nets.GridDecoder(*decoder_widths(src), bn=False, hp=net.hp)
            plain.load_state_dict(src)
            rng = np.random.default_rng(args.seed)
            pools = {k: symbols.load_pool(k, "train") for k in ("square", "rect")}
            warps = [torch.from_numpy(make_sample(name, rng, pools)[0]) for _ in range(64)]
            src = plain.unfolded(torch.stack(warps)).state_dict()
        if (name == "aligned_detector" and "b1.0.weight" not in src) or \
                (name.startswith("aligned_constellation") and "s1.0.0.weight" not in src):
            src = unfold_exported(name, args.init_from, args.seed)
        if name == "aligned_detector" and detector_widths(src) != DETECTOR_WIDTHS:
            narrow = nets.Detector(detector_widths(src), detector_lcn(src))
            narrow.load_state_dict(src)
            src = narrow.widened(DETECTOR_WIDTHS).state_dict()
        if decoder and DECODER_WIDTHS and decoder_widths(src) != DECODER_WIDTHS:
            narrow = grid_decoder(name, decoder_widths(src))
            narrow.load_state_dict(src)
            src = narrow.widened(*DECODER_WIDTHS).state_dict()
        own = net.state_dict()
        for k, v in src.items():
            if k in own and own[k].shape == v.shape:
                own[k] = v
            elif k in own and v.dim() == 4 and own[k].shape[1] > v.shape[1]:
                # first convolution gained input channels: keep the old ones, start the new at 0
                w = torch.zeros_like(own[k])
                w[:, :v.shape[1]] = v
                own[k] = w
        net.load_state_dict(own)
        print("initialised from", args.init_from, flush=True)
    if st is not None:
        net.load_state_dict(st["net"])
        opt.load_state_dict(st["opt"])
        step = st["step"]
        print("resumed at step", step, flush=True)
    if args.export_only:
        export(name, net)
        return
    parts = ["aligned_constellation_rect", "aligned_constellation_square"] if name == "aligned_constellation" else [name]
    vsets = [fixed_set(p, 256 // len(parts)) for p in parts]
    its = [iter(torch.utils.data.DataLoader(Stream(p, args.seed), batch_size=batch, num_workers=args.workers,
                                            persistent_workers=args.workers > 0,
                                            prefetch_factor=4 if args.workers else 2)) for p in parts]
    t0 = time.time()
    avg = None
    while step < steps:
        lr = args.lr * (0.02 + 0.98 * 0.5 * (1 + math.cos(math.pi * step / steps)))
        for g in opt.param_groups:
            g["lr"] = lr
        net.train()
        x, t = next(its[step % len(its)])
        loss = loss_fn(name, net, x, t)
        opt.zero_grad()
        loss.backward()
        opt.step()
        step += 1
        avg = loss.item() if avg is None else 0.98 * avg + 0.02 * loss.item()
        if step % 100 == 0 or step == steps:
            net.eval()
            with torch.no_grad():
                vl = 0.0
                for vx, vt in vsets:
                    vl += sum(loss_fn(name, net, vx[i:i + 32], {k: v[i:i + 32] for k, v in vt.items()}).item()
                              for i in range(0, len(vx), 32)) / math.ceil(len(vx) / 32) / len(vsets)
            print("step %d loss %.4f val %.4f lr %.5f %.0fs" % (step, avg, vl, lr, time.time() - t0), flush=True)
        if step % 250 == 0 or step == steps:
            torch.save({"net": net.state_dict(), "opt": opt.state_dict(), "step": step}, ckpt + ".tmp")
            os.replace(ckpt + ".tmp", ckpt)
    export(name, net)


if __name__ == "__main__":
    main()
