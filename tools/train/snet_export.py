#!/usr/bin/python3
"""Convert an ONNX grid decoder (Conv, Relu, Concat, Squeeze only) node for node into an
snet blob:

    "SNET" | u32 header length | JSON header | float32 little-endian tensor data

    /usr/bin/python3 tools/train/snet_export.py model.onnx model.snet

The JSON header lists the constant tensors (name, dims, byte offset into the data area,
value count), the nodes in execution order with their attributes, the graph input and
output names and their declared extents. A numpy reference executor (`run`) mirrors the
engine's semantics so that a blob can be checked without the C++ engine.
"""
import json
import struct
import sys

import numpy as np
import onnx
from onnx import numpy_helper

SUPPORTED = {"Conv", "Relu", "Concat", "Squeeze"}


def _dims(value_info):
    return [d.dim_value for d in value_info.type.tensor_type.shape.dim]


def convert(onnx_path, snet_path):
    model = onnx.load(onnx_path)
    g = model.graph
    inits = {t.name: numpy_helper.to_array(t).astype(np.float32) for t in g.initializer}
    # Constant nodes (if the exporter left any) become tensors too.
    for n in g.node:
        if n.op_type == "Constant":
            for a in n.attribute:
                if a.name == "value":
                    inits[n.output[0]] = numpy_helper.to_array(a.t).astype(np.float32)
    tensors, blobs, off = [], [], 0
    used = set()
    nodes = []
    for n in g.node:
        if n.op_type == "Constant":
            continue
        if n.op_type not in SUPPORTED:
            raise ValueError("snet cannot run op %s (node %s)" % (n.op_type, n.name))
        attrs = {a.name: onnx.helper.get_attribute_value(a) for a in n.attribute}
        node = {"op": n.op_type, "inputs": list(n.input), "outputs": list(n.output)}
        if n.op_type == "Conv":
            k = list(attrs.get("kernel_shape") or inits[n.input[1]].shape[2:])
            node["kernel_shape"] = [int(v) for v in k]
            node["strides"] = [int(v) for v in attrs.get("strides", [1, 1])]
            node["dilations"] = [int(v) for v in attrs.get("dilations", [1, 1])]
            node["pads"] = [int(v) for v in attrs.get("pads", [0, 0, 0, 0])]
            node["group"] = int(attrs.get("group", 1))
            if attrs.get("auto_pad", b"NOTSET") not in (b"NOTSET", "NOTSET"):
                raise ValueError("auto_pad is not supported")
        elif n.op_type == "Concat":
            node["axis"] = int(attrs.get("axis", 1))
            if node["axis"] != 1:
                raise ValueError("only channel concatenation")
        elif n.op_type == "Squeeze":
            if len(n.input) > 1:
                raise ValueError("Squeeze with an axes input: export with opset <= 12")
            node["axes"] = [int(v) for v in attrs.get("axes", [])]
        nodes.append(node)
        for name in n.input:
            if name in inits and name not in used:
                arr = inits[name]
                data = arr.astype("<f4").tobytes()
                tensors.append({"name": name, "dims": [int(d) for d in arr.shape], "off": off, "len": int(arr.size)})
                blobs.append(data)
                off += len(data)
                used.add(name)
    header = {
        "tensors": tensors,
        "nodes": nodes,
        "inputs": [g.input[0].name],
        "outputs": [g.output[0].name],
        "input_dims": _dims(g.input[0]),
        "output_dims": _dims(g.output[0]),
    }
    hb = json.dumps(header, separators=(",", ":")).encode("utf-8")
    with open(snet_path, "wb") as f:
        f.write(b"SNET")
        f.write(struct.pack("<I", len(hb)))
        f.write(hb)
        for b in blobs:
            f.write(b)
    return header


# ------------------------------------------------------------------ reference executor

def load(path):
    raw = open(path, "rb").read()
    pos = 4 if raw[:4] == b"SNET" else 0
    (L,) = struct.unpack_from("<I", raw, pos)
    header = json.loads(raw[pos + 4:pos + 4 + L].decode("utf-8"))
    data = raw[pos + 4 + L:]
    tensors = {}
    for t in header.get("tensors", []):
        if t["name"] in tensors:
            continue
        arr = np.frombuffer(data, "<f4", count=t["len"], offset=t["off"]).reshape(t["dims"])
        tensors[t["name"]] = arr.astype(np.float32)
    return header, tensors


def _conv(x, w, b, node):
    kh, kw = node["kernel_shape"][:2]
    sh, sw = node["strides"][:2]
    dh, dw = node["dilations"][:2]
    pt, pl, pb, pr = node["pads"][:4]
    group = node.get("group", 1)
    n, c, h, wd = x.shape
    m = w.shape[0]
    xp = np.pad(x, ((0, 0), (0, 0), (pt, pb), (pl, pr)))
    oh = (h + pt + pb - dh * (kh - 1) - 1) // sh + 1
    ow = (wd + pl + pr - dw * (kw - 1) - 1) // sw + 1
    out = np.zeros((n, m, oh, ow), np.float64)
    cg, mg = c // group, m // group
    for gi in range(group):
        xs = xp[:, gi * cg:(gi + 1) * cg]
        ws = w[gi * mg:(gi + 1) * mg].astype(np.float64)
        for i in range(kh):
            for j in range(kw):
                patch = xs[:, :, i * dh:i * dh + sh * (oh - 1) + 1:sh, j * dw:j * dw + sw * (ow - 1) + 1:sw]
                out[:, gi * mg:(gi + 1) * mg] += np.einsum("nchw,mc->nmhw", patch, ws[:, :, i, j])
    if b is not None:
        out += b.reshape(1, -1, 1, 1)
    return out.astype(np.float32)


def run(header, tensors, x):
    vals = {header["inputs"][0]: x}

    def get(name):
        if name in vals:
            return vals[name]
        return tensors[name]

    for node in header["nodes"]:
        op = node["op"]
        ins = node["inputs"]
        if op == "Conv":
            y = _conv(get(ins[0]), get(ins[1]), get(ins[2]) if len(ins) > 2 else None, node)
        elif op == "Relu":
            y = np.maximum(get(ins[0]), 0)
        elif op == "Concat":
            y = np.concatenate([get(i) for i in ins], axis=node.get("axis", 1))
        elif op == "Squeeze":
            a = get(ins[0])
            r = a.ndim
            axes = [(v + r) % r for v in node.get("axes", [])]
            keep = [d for p, d in enumerate(a.shape) if not (d == 1 and (not axes or p in axes))]
            y = a.reshape(keep)
        else:
            raise ValueError("unsupported op " + op)
        vals[node["outputs"][0]] = y
    return get(header["outputs"][0])


if __name__ == "__main__":
    h = convert(sys.argv[1], sys.argv[2])
    print("%d tensors, %d nodes, input %s, output %s" % (len(h["tensors"]), len(h["nodes"]), h["input_dims"],
                                                        h["output_dims"]))
