"""Writes tests/fixtures/engines/aligned_crop_vectors.json: what the training code's geometry
(render.py, datasets.py) gives for a table of detections, so that test_engines can hold the C++
geometry to the same numbers without Python.

    /usr/bin/python3 tools/train/geometry_vectors.py

Four tables:
- "crops": box, angle and class -> estimated length, the 2x3 aligned-crop transform and a few mapped
  points. Boxes of the virtual L x aL rectangle at angles over the whole circle (folded the way the
  detector reports them, boundaries included), boxes from the training's jittered detections, and
  boxes of other shapes, sizes and positions (far from the origin, partly outside the frame).
- "folds": a symbol angle -> the angle vector the detector is trained on (float32, as the network
  answers) and the folded angle the training crops with.
- "warps": a synthetic grey frame warped into the aligned frame (every `stride`-th pixel kept), at
  scales that take each interpolation branch, and near the frame's edge.
- "letterbox": the detector input built by datasets.detector_sample for a synthetic BGR frame
  (every `stride`-th pixel of each RGB plane) and the training box in letterbox pixels beside the
  same box in frame pixels.

Synthetic frames are integer formulas (see `pattern`) that the C++ test rebuilds from the
parameters stored with each case.
"""
import json
import math
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import datasets  # noqa: E402
import render  # noqa: E402

OUT = os.path.join(HERE, "..", "..", "tests", "fixtures", "engines", "aligned_crop_vectors.json")
SEED = 20261216
SIZES = {"rect": (8, 32), "square": (14, 14)}


def pattern(width, height, channels, p):
    """v(x, y, c) = (ax x + ay y + ac c + checker * ((x / cell + y / cell) mod 2)) mod 256."""
    y, x = np.mgrid[0:height, 0:width].astype(np.int64)
    planes = []
    for c in range(channels):
        v = p["ax"] * x + p["ay"] * y + p["ac"] * c + p["checker"] * (((x // p["cell"]) + (y // p["cell"])) % 2)
        planes.append((v % 256).astype(np.uint8))
    return planes[0] if channels == 1 else np.dstack(planes)


def floats(a):
    return [float(v) for v in np.asarray(a, np.float64).ravel()]


def posed(rng, kind, pitch, angle, centre):
    rows, cols = SIZES[kind]
    return render.make_pose(rng, rows, cols, pitch, angle, centre, persp=0.0)


def crop_case(name, kind, box, angle, virtual_length=None):
    is_rect = kind == "rect"
    M, S = render.aligned_crop_transform(box, angle, is_rect)
    L = render.estimate_code_length(box[2] - box[0], box[3] - box[1], angle, render.ASPECT[kind])
    x0, y0, x1, y1 = box
    pts = np.array([[x0, y0], [x1, y0], [x1, y1], [x0, y1], [(x0 + x1) / 2, (y0 + y1) / 2]], np.float64)
    mapped = pts @ M[:, :2].T + M[:, 2]
    case = {"name": name, "kind": kind, "box": floats(box), "angle": float(angle), "length": float(L),
            "side": int(S), "transform": floats(M), "points": floats(pts), "mapped": floats(mapped)}
    if virtual_length is not None:
        case["virtual_length"] = float(virtual_length)
    return case


def crop_cases(rng):
    cases = []
    # The virtual rectangle at symbol angles over the whole circle, cropped at the folded angle.
    deg = [0, 1, 30, 44.999, 45, 45.001, 60, 89.9999, 90, 90.0001, 120, 135, 179.9, 180, -0.5, -45, -89.9999, -90,
           -90.0001, -135, -179.99]
    for kind, pitch, centre in (("rect", 6.0, (640.0, 360.0)), ("square", 9.0, (700.5, 300.25))):
        for d in deg:
            a = math.radians(d)
            pose = posed(rng, kind, pitch, a, centre)
            box = render.virtual_box(kind, pose)
            cases.append(crop_case("virtual %s %g deg" % (kind, d), kind, box, render.det_angle(kind, a),
                                   render.VIRTUAL_LEN[kind] * pitch))
    # The training's own detections: jittered centre, length and angle, over the pitch range.
    for i in range(12):
        kind = "rect" if i % 2 == 0 else "square"
        pitch = 3.0 + 11.0 * i / 11
        pose = posed(rng, kind, pitch, float(rng.uniform(-math.pi, math.pi)), (float(rng.uniform(200, 1100)),
                                                                              float(rng.uniform(100, 600))))
        box, dang = datasets.jitter_detection(rng, kind, pose, strength=1.0 + (i % 3))
        cases.append(crop_case("jittered %s pitch %.2f" % (kind, pitch), kind, box, dang))
    # Boxes that no virtual rectangle makes: the least-squares length of other shapes and places.
    for name, kind, box, a in (
            ("wide square box", "square", (100.0, 100.0, 300.0, 150.0), 0.7),
            ("tall rect box", "rect", (50.0, 40.0, 80.0, 240.0), -1.3),
            ("tiny square box", "square", (10.0, 10.0, 12.5, 11.0), 0.2),
            ("large rect box", "rect", (-300.0, -120.0, 1500.0, 900.0), 0.05),
            ("box past the top-left", "square", (-40.0, -25.5, 60.0, 70.0), -0.6),
            ("box past the bottom-right", "rect", (1850.0, 1040.0, 1990.0, 1110.0), 1.1),
            ("far box", "rect", (10000.25, 20000.75, 10100.5, 20070.0), -0.25)):
        cases.append(crop_case(name, kind, box, a))
    return cases


def fold_cases():
    cases = []
    deg = [-180, -179.999, -135, -120, -90.0001, -90, -89.9999, -60, -45.0001, -45, -44.9999, -30, -10, 0, 0.001, 10,
           30, 44.9999, 45, 45.0001, 60, 89.9999, 90, 90.0001, 100, 135, 150, 179.999, 180]
    for kind in ("rect", "square"):
        for d in deg:
            a = math.radians(d)
            # the detector's angle target, component for component
            vec = np.array([math.sin(2 * a), math.cos(2 * a), math.sin(2 * a), math.cos(2 * a), math.sin(4 * a),
                            math.cos(4 * a)], np.float32)
            cases.append({"kind": kind, "symbol_angle": a, "vector": floats(vec),
                          "det_angle": float(render.det_angle(kind, a))})
    return cases


WARP_PATTERN = {"ax": 3, "ay": 5, "ac": 0, "checker": 120, "cell": 8}
WARP_FRAME = (320, 240)
WARP_STRIDE = 6


def warp_cases(rng):
    frame = pattern(WARP_FRAME[0], WARP_FRAME[1], 1, WARP_PATTERN)
    cases = []
    # square: k = 152 / (16 pitch); rect: k = 360 / (34 pitch)
    for name, kind, pitch, d, centre in (
            ("square enlarging 1.52, bicubic", "square", 152 / 16 / 1.52, 0.0, (160.0, 120.0)),
            ("square unit scale, bicubic", "square", 152 / 16, 0.0, (150.5, 110.5)),
            ("square unit scale turned, bicubic", "square", 152 / 16, -82.5, (150.5, 110.5)),
            ("square 0.9995, bilinear", "square", 152 / 16 / 0.9995, 20.0, (170.0, 130.0)),
            ("square 0.5, blurred", "square", 152 / 16 / 0.5, -30.0, (160.0, 120.0)),
            ("square 0.25, blurred", "square", 152 / 16 / 0.25, 10.0, (160.0, 120.0)),
            ("rect 1.3 at 37 deg", "rect", 360 / 34 / 1.3, 37.0, (160.0, 120.0)),
            ("rect 0.8 at -70 deg", "rect", 360 / 34 / 0.8, -70.0, (150.0, 125.0)),
            ("square at the top-left corner", "square", 3.0, 15.0, (8.0, 5.0)),
            ("rect past the right edge", "rect", 4.0, -8.0, (310.0, 200.0))):
        a = math.radians(d)
        pose = posed(rng, kind, pitch, a, centre)
        box = render.virtual_box(kind, pose)
        case = crop_case(name, kind, box, render.det_angle(kind, a))
        M = np.array(case["transform"]).reshape(2, 3)
        S = case["side"]
        out = render.warp_aligned_crop(frame, M, S, S)
        case["scale"] = float(math.sqrt(abs(M[0, 0] * M[1, 1] - M[0, 1] * M[1, 0])))
        case["pixels"] = [int(v) for v in out[::WARP_STRIDE, ::WARP_STRIDE].ravel()]
        cases.append(case)
    return {"frame": {"width": WARP_FRAME[0], "height": WARP_FRAME[1], "channels": 1, "pattern": WARP_PATTERN},
            "stride": WARP_STRIDE, "cases": cases}


LB_PATTERN = {"ax": 7, "ay": 3, "ac": 85, "checker": 60, "cell": 16}
LB_STRIDE = 8


def letterbox_cases(rng):
    """datasets.detector_sample on a synthetic frame: its frame drawing and distractors are swapped
    for the frame itself, the box of the virtual rectangle is taken as it is made."""
    saved = (datasets.FRAME_W, datasets.FRAME_H, datasets.REGION_FRAC, datasets.FULL_RES, datasets.render_view,
             datasets.distractors, datasets.sample_pitch, render.virtual_box)
    cases = []
    try:
        for w, h, frac, pitch in ((1280, 720, 0.7, 5.0), (1920, 1080, 0.7, 8.0), (100, 99, 1.0, 1.0),
                                  (640, 480, 0.5, 3.0), (333, 517, 0.9, 2.5)):
            frame = pattern(w, h, 3, LB_PATTERN)
            made = []

            def view(rng_, grid, pose, x0, y0, vw, vh, max_pitch=None, polarity=None, scale=None, surroundings=False):
                assert scale == 1.0
                return frame[int(y0):int(y0) + int(vh), int(x0):int(x0) + int(vw)].copy(), None

            def vbox(kind, pose):
                made.append((kind, render_virtual_box(kind, pose), pose.angle))
                return made[-1][1]

            datasets.FRAME_W, datasets.FRAME_H, datasets.REGION_FRAC = w, h, frac
            datasets.FULL_RES = True
            datasets.render_view = view
            datasets.distractors = lambda rng_, img: img
            datasets.sample_pitch = lambda rng_, lo=3.0, hi=14.0: pitch
            render.virtual_box = vbox
            pools = {k: ([], [np.ones(SIZES[k], np.uint8)]) for k in SIZES}
            x, t = datasets.detector_sample(rng, pools, empty_p=0.0)
            assert t is not None and len(made) == 1, "no symbol fitted the region"
            kind, fbox, angle = made[0]
            cases.append({"width": w, "height": h, "fraction": frac, "kind": kind, "angle": float(angle),
                          "frame_box": floats(fbox), "letterbox_box": floats(t["box"]),
                          "rgb": [int(v) for v in x[:, ::LB_STRIDE, ::LB_STRIDE].ravel()]})
    finally:
        (datasets.FRAME_W, datasets.FRAME_H, datasets.REGION_FRAC, datasets.FULL_RES, datasets.render_view,
         datasets.distractors, datasets.sample_pitch, render.virtual_box) = saved
    return {"pattern": LB_PATTERN, "stride": LB_STRIDE, "cases": cases}


render_virtual_box = render.virtual_box


def main():
    rng = np.random.default_rng(SEED)
    doc = {
        "about": "training geometry (tools/train/render.py, datasets.py) for the C++ aligned crop and detector; "
                 "made by tools/train/geometry_vectors.py",
        "aspect": {k: float(v) for k, v in render.ASPECT.items()},
        "crops": crop_cases(rng),
        "folds": fold_cases(),
        "warps": warp_cases(rng),
        "letterbox": letterbox_cases(rng),
    }
    with open(OUT, "w") as f:
        json.dump(doc, f, separators=(",", ":"))
        f.write("\n")
    print("%s: %d crops, %d folds, %d warps, %d letterboxes" % (
        os.path.normpath(OUT), len(doc["crops"]), len(doc["folds"]), len(doc["warps"]["cases"]),
        len(doc["letterbox"]["cases"])))


if __name__ == "__main__":
    main()
