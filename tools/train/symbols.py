"""Module grids of real ECC200 symbols, encoded by libdmtx's `dmtxwrite`.

A pool of symbols is encoded once per seed and cached under tools/train/data/ as
uint8 arrays: grid[i] is rows x cols, 1 = finder colour (the printed "ink").
"""
import os
import subprocess
import tempfile
from concurrent.futures import ThreadPoolExecutor

import cv2
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "data")

SIZES = {"rect": (8, 32), "square": (14, 14)}

# Part of every cached file name made from the pools, so that a checkout never trains or validates
# on symbols from an older encoding. "ascii": digit pairs, then the pad (dmtxwrite -e a).
POOL_VERSION = "ascii"


def random_uin(rng):
    # 16 digits; leading zeros are legal in the register's numbers
    return "".join(str(d) for d in rng.integers(0, 10, 16))


def encode(uin, kind, tmpdir):
    rows, cols = SIZES[kind]
    path = os.path.join(tmpdir, "%s_%s.png" % (kind, uin))
    # ASCII encodation, as marking systems encode a number: digit pairs, then the pad. dmtxwrite's
    # own default ends most 8x32 UINs in single-digit codewords instead, which is a valid symbol
    # but not what the system's digits-only decoder accepts.
    subprocess.run(["dmtxwrite", "-e", "a", "-s", "%dx%d" % (rows, cols), "-d", "1", "-m", "1", "-o", path],
                   input=uin.encode(), check=True)
    im = cv2.imread(path, cv2.IMREAD_GRAYSCALE)
    os.unlink(path)
    g = (im[1:-1, 1:-1] < 128).astype(np.uint8)
    assert g.shape == (rows, cols), g.shape
    # The solid L: left column and bottom row are ink.
    assert g[:, 0].all() and g[-1, :].all()
    return g


def build_pool(kind, n, seed):
    rng = np.random.default_rng(seed)
    uins = [random_uin(rng) for _ in range(n)]
    with tempfile.TemporaryDirectory() as td, ThreadPoolExecutor(4) as ex:
        grids = list(ex.map(lambda u: encode(u, kind, td), uins))
    return np.array(uins), np.stack(grids)


def load_pool(kind, split="train"):
    """split 'train' (seed 1) or 'val' (seed 2): disjoint random UINs."""
    os.makedirs(DATA, exist_ok=True)
    n = 3000 if split == "train" else 600
    seed = 1 if split == "train" else 2
    path = os.path.join(DATA, "pool_%s_%s_%s.npz" % (kind, split, POOL_VERSION))
    if not os.path.exists(path):
        uins, grids = build_pool(kind, n, seed)
        np.savez_compressed(path, uins=uins, grids=grids)
    z = np.load(path)
    return z["uins"], z["grids"]


if __name__ == "__main__":
    for kind in ("square", "rect"):
        for split in ("train", "val"):
            u, g = load_pool(kind, split)
            print(kind, split, g.shape, u[0])
