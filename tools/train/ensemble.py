#!/usr/bin/python3
"""Average the logits of two grid decoders of the same input in one file:

    /usr/bin/python3 tools/train/ensemble.py a.onnx b.onnx out.onnx [out.snet]

Both networks run side by side on the shared input; their last 1x1 convolutions (the heads) become
one 1x1 convolution over both networks' last features, with each head's weights halved, so the
result uses only the operations the decoders already use (Conv, Relu, Concat, Squeeze) and still
converts to an snet blob. Two networks trained apart err on different modules, so their mean
errs on fewer.
"""
import sys

import numpy as np
import onnx
from onnx import helper, numpy_helper


def _head(g):
    """The Squeeze node that gives the output and the 1x1 Conv node that feeds it."""
    sq = next(n for n in g.node if n.output[0] == g.output[0].name)
    if sq.op_type != "Squeeze" or len(sq.input) != 1:
        raise ValueError("the output does not come from a Squeeze with its axes as an attribute")
    conv = next(n for n in g.node if n.output[0] == sq.input[0])
    if conv.op_type != "Conv" or len(conv.input) != 3:
        raise ValueError("the output's Squeeze does not follow a Conv with a bias")
    return sq, conv


def _prefixed(g, p, keep):
    """g's nodes and initialisers with every name but those in `keep` prefixed by p."""
    ren = lambda s: s if (s in keep or not s) else p + s  # noqa: E731
    nodes = []
    for n in g.node:
        m = onnx.NodeProto()
        m.CopyFrom(n)
        m.name = p + n.name
        del m.input[:]
        m.input.extend(ren(s) for s in n.input)
        del m.output[:]
        m.output.extend(ren(s) for s in n.output)
        nodes.append(m)
    inits = []
    for t in g.initializer:
        u = onnx.TensorProto()
        u.CopyFrom(t)
        u.name = ren(t.name)
        inits.append(u)
    return nodes, inits


def merge(path_a, path_b):
    ma, mb = onnx.load(path_a), onnx.load(path_b)
    ga, gb = ma.graph, mb.graph
    if ga.input[0].type != gb.input[0].type or ga.output[0].type != gb.output[0].type:
        raise ValueError("the two decoders take or give tensors of different shapes")
    if ma.opset_import[0].version != mb.opset_import[0].version:
        raise ValueError("the two decoders use different opsets")
    inp = ga.input[0].name
    nodes, inits = [], []
    feats, ws, bs, squeezes = [], [], [], []
    for p, g in (("a/", ga), ("b/", gb)):
        sq, conv = _head(g)
        squeezes.append(sq)
        w = numpy_helper.to_array(next(t for t in g.initializer if t.name == conv.input[1]))
        b = numpy_helper.to_array(next(t for t in g.initializer if t.name == conv.input[2]))
        if w.shape[0] != 1 or w.shape[2:] != (1, 1):
            raise ValueError("the head is not a 1x1 convolution to one channel")
        skip = {id(sq), id(conv)}
        body = onnx.GraphProto()
        body.node.extend(n for n in g.node if id(n) not in skip)
        used = {s for n in body.node for s in n.input}
        body.initializer.extend(t for t in g.initializer if t.name in used)
        n_, i_ = _prefixed(body, p, {inp})
        nodes += n_
        inits += i_
        feats.append(p + conv.input[0])
        ws.append(w * 0.5)
        bs.append(b * 0.5)
    inits.append(numpy_helper.from_array(np.concatenate(ws, 1).astype(np.float32), "head.weight"))
    inits.append(numpy_helper.from_array((bs[0] + bs[1]).astype(np.float32), "head.bias"))
    nodes.append(helper.make_node("Concat", feats, ["features"], axis=1, name="/Concat_heads"))
    nodes.append(helper.make_node("Conv", ["features", "head.weight", "head.bias"], ["logits"],
                                  kernel_shape=[1, 1], name="/head/Conv"))
    out = helper.make_node("Squeeze", ["logits"], [ga.output[0].name], name="/Squeeze")
    out.attribute.extend(squeezes[0].attribute)
    nodes.append(out)
    graph = helper.make_graph(nodes, "ensemble", [ga.input[0]], [ga.output[0]], inits)
    model = helper.make_model(graph, opset_imports=list(ma.opset_import), producer_name="ensemble.py")
    model.ir_version = ma.ir_version
    onnx.checker.check_model(model)
    return model


def main():
    if len(sys.argv) not in (4, 5):
        raise SystemExit(__doc__)
    onnx.save(merge(sys.argv[1], sys.argv[2]), sys.argv[3])
    if len(sys.argv) == 5:
        import snet_export
        snet_export.convert(sys.argv[3], sys.argv[4])


if __name__ == "__main__":
    main()
