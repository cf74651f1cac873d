#!/usr/bin/env python3
"""Why frames were not read: the first cause of each unread frame of a `bench_recognition --dump`
file, counted by symbol size and polarity and by module pitch.

    python3 bench/recognition/dump_causes.py DUMP.jsonl

Causes are tried in the order of the pipeline, so each frame counts once, at the first stage that
lost it. Distances are in modules of the frame's true pitch."""
import collections
import json
import sys

PITCH_BANDS = ((3, 5), (5, 7), (7, 10), (10, 14.01))
# The symbol's module centres lie half a module inside its outline: a crop that cuts less than that
# off the outline still holds every module.
MODULES_CUT = -0.5
MAX_ANGLE_ERR_DEG = 10.0
SIZE_RATIO = (0.8, 1.25)
MIN_RECALL = 0.6


def pitch_band(pitch):
    for lo, hi in PITCH_BANDS:
        if pitch < hi:
            return f"p{lo}-{hi:.0f}"
    return "p14+"


def cause(d):
    if d.get("ok"):
        return "decoded"
    if d["stage"] == "det_conf":
        return "01 detector score below threshold"
    det = d.get("det")
    if det is None:
        return "00 " + d["stage"]
    if det["iou"] < 0.3:
        return "02 detector box on something else (IoU < 0.3)"
    if not det["class_ok"]:
        return "03 detector class wrong"
    if det.get("field_margin_mod", 0.0) < MODULES_CUT:
        return "04 symbol cut off by the aligned crop"
    if det["angle_err_deg"] > MAX_ANGLE_ERR_DEG or not SIZE_RATIO[0] <= det["size_ratio"] <= SIZE_RATIO[1]:
        return "05 detector angle > 10 deg or box size off"
    reg = d.get("reg", {})
    if not reg.get("registered"):
        if d.get("peaks", {}).get("recall", 1.0) < MIN_RECALL:
            return "06 constellation peaks missing (recall < 0.6)"
        return "07 registration failed: " + (reg.get("reason") or "?")
    outline = d.get("outline")
    if outline is None:
        return "07 registration: outline rejected"
    if not outline["l_ok"]:
        return "08 outline: L corner or corner order wrong"
    err = outline["read_err_mod"]
    if err > 0.5:
        return "09 outline off by more than 0.5 module"
    if err > 0.3:
        return "10 outline off by 0.3-0.5 module"
    return "11 outline within 0.3 module, readers failed"


def main(path):
    rows = [json.loads(line) for line in open(path)]
    rows = [r for r in rows if r["size"]]
    columns = ["14x14 dark", "14x14 light", "8x32 dark", "8x32 light"] + [f"p{lo}-{hi:.0f}" for lo, hi in PITCH_BANDS]
    counts = collections.defaultdict(collections.Counter)
    for r in rows:
        c = cause(r["diag"])
        counts[c]["all"] += 1
        counts[c][r["size"] + " " + r["polarity"]] += 1
        counts[c][pitch_band(r["pitch"])] += 1
        counts["total"][r["size"] + " " + r["polarity"]] += 1
        counts["total"][pitch_band(r["pitch"])] += 1
        counts["total"]["all"] += 1
    print(f"{'cause':48s} {'all':>5s} " + " ".join(f"{c:>11s}" for c in columns))
    for c in sorted(k for k in counts if k != "total") + ["total"]:
        print(f"{c:48s} {counts[c]['all']:5d} " + " ".join(f"{counts[c][k]:11d}" for k in columns))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
