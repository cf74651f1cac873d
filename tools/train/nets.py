"""The six networks.

Grid decoders ("square", "rect") use only Conv, Relu, Concat and Squeeze so that the
built-in snet engine can run them: stride-2 convolutions down to one cell per module,
dilated convolutions at grid resolution for context (polarity, finder), a concat skip,
1x1 head, Squeeze. They output logits, finder colour = positive.
"""
import torch
import torch.nn as nn
import torch.nn.functional as F


@torch.no_grad()
def copy_into_wider(out, net, moved_inputs):
    """Copies `net` into `out`, the same architecture with more channels, so that `out` computes
    the same function: every old output channel keeps its weights and reads zero from the new input
    channels, every new channel keeps its random start. `moved_inputs` names the layers whose old
    input channels do not sit first among their new ones (after a concat), with where they sit.
    Fixed (untrainable) convolutions are left as `out` built them."""
    old = dict(net.named_modules())
    for name, m in out.named_modules():
        src = old.get(name)
        if isinstance(m, nn.Conv2d) and m.weight.requires_grad:
            o, i = src.weight.shape[:2]
            m.weight[:o] = 0.0
            m.weight[:o, moved_inputs.get(name, list(range(i)))] = src.weight
            if m.bias is not None:
                m.bias[:o] = src.bias
        elif isinstance(m, nn.BatchNorm2d):
            n = src.weight.shape[0]
            for t in ("weight", "bias", "running_mean", "running_var"):
                getattr(m, t)[:n] = getattr(src, t)
    return out


class GridDecoder(nn.Module):
    """Input [1,1,H,W] -> output [1,H/8,W/8] logits.

    Trained with batch normalisation after every convolution (bn=True); `folded()`
    returns the same function as a plain Conv/Relu network for export."""

    def __init__(self, c1=12, c2=16, c3=24, c4=32, bn=True, hp=0.0):
        super().__init__()
        # hp > 0: a fixed front end adds the picture minus its Gaussian blur (sigma hp), split
        # into positive and negative parts, as two more input channels: local contrast for a
        # picture that nobody normalised (separable blur, concat, 1x1 difference, Relu)
        self.hp = hp
        cin = 1
        if hp > 0:
            k = int(round(hp * 2)) * 2 + 1
            g = torch.exp(-((torch.arange(k, dtype=torch.float32) - k // 2) ** 2) / (2 * hp * hp))
            g = g / g.sum()
            self.blur_x = nn.Conv2d(1, 1, (1, k), 1, (0, k // 2), bias=False)
            self.blur_y = nn.Conv2d(1, 1, (k, 1), 1, (k // 2, 0), bias=False)
            self.diff = nn.Conv2d(2, 2, 1, bias=False)
            with torch.no_grad():
                self.blur_x.weight.copy_(g.reshape(1, 1, 1, k))
                self.blur_y.weight.copy_(g.reshape(1, 1, k, 1))
                self.diff.weight.copy_(torch.tensor([[1.0, -1.0], [-1.0, 1.0]]).reshape(2, 2, 1, 1))
            for p in (self.blur_x.weight, self.blur_y.weight, self.diff.weight):
                p.requires_grad_(False)
            cin = 3
        spec_enc = [(cin, c1, 1, 1), (c1, c2, 2, 1), (c2, c2, 1, 1), (c2, c3, 2, 1), (c3, c3, 1, 1), (c3, c4, 2, 1)]
        spec_ctx = [(c4, c4, 1, 1), (c4, c4, 1, 2), (c4, c4, 1, 4)]
        self.spec = (c1, c2, c3, c4)
        self.bn = bn
        self.enc = nn.ModuleList([nn.Conv2d(i, o, 3, s, d, dilation=d, bias=not bn) for i, o, s, d in spec_enc])
        self.ctx = nn.ModuleList([nn.Conv2d(i, o, 3, s, d, dilation=d, bias=not bn) for i, o, s, d in spec_ctx])
        self.fuse = nn.Conv2d(2 * c4, c4, 1, bias=not bn)
        self.head = nn.Conv2d(c4, 1, 1)
        if bn:
            self.enc_bn = nn.ModuleList([nn.BatchNorm2d(o) for _, o, _, _ in spec_enc])
            self.ctx_bn = nn.ModuleList([nn.BatchNorm2d(o) for _, o, _, _ in spec_ctx])
            self.fuse_bn = nn.BatchNorm2d(c4)

    def _n(self, bns, i, x):
        return bns[i](x) if self.bn else x

    def forward(self, x):
        if self.hp > 0:
            b = self.blur_y(self.blur_x(x))
            x = torch.cat([x, F.relu(self.diff(torch.cat([x, b], 1)))], 1)
        for i, conv in enumerate(self.enc):
            x = F.relu(self._n(self.enc_bn, i, conv(x)) if self.bn else conv(x))
        a = x
        for i, conv in enumerate(self.ctx):
            x = F.relu(self.ctx_bn[i](conv(x)) if self.bn else conv(x))
        x = torch.cat([a, x], 1)
        x = F.relu(self.fuse_bn(self.fuse(x)) if self.bn else self.fuse(x))
        x = self.head(x)
        return torch.squeeze(x, 1)

    @torch.no_grad()
    def widened(self, c1, c2, c3, c4):
        """The same function with more channels (see `copy_into_wider`), so training goes on from
        this network's result."""
        # the fuse layer reads [skip, context]: the old context channels move up by the new width
        c4o = self.spec[3]
        fuse_in = list(range(c4o)) + [c4 + i for i in range(c4o)]
        return copy_into_wider(GridDecoder(c1, c2, c3, c4, bn=self.bn, hp=self.hp), self, {"fuse": fuse_in})

    @torch.no_grad()
    def folded(self):
        """Plain network with every batch normalisation folded into its convolution."""
        out = GridDecoder(*self.spec, bn=False, hp=self.hp)
        if self.hp > 0:
            out.blur_x.weight.copy_(self.blur_x.weight)
            out.blur_y.weight.copy_(self.blur_y.weight)
            out.diff.weight.copy_(self.diff.weight)
        if not self.bn:
            out.load_state_dict(self.state_dict())
            return out.eval()

        def fold(conv, bn, dst):
            scale = bn.weight / torch.sqrt(bn.running_var + bn.eps)
            dst.weight.copy_(conv.weight * scale.reshape(-1, 1, 1, 1))
            dst.bias.copy_(bn.bias - bn.running_mean * scale)

        for i in range(len(self.enc)):
            fold(self.enc[i], self.enc_bn[i], out.enc[i])
        for i in range(len(self.ctx)):
            fold(self.ctx[i], self.ctx_bn[i], out.ctx[i])
        fold(self.fuse, self.fuse_bn, out.fuse)
        out.head.weight.copy_(self.head.weight)
        out.head.bias.copy_(self.head.bias)
        return out.eval()

    @torch.no_grad()
    def unfolded(self, x):
        """The inverse of `folded`: a network with batch normalisation that computes this plain
        network's function, so that an exported model can be trained on. Each normalisation is set
        from the statistics of its convolution's output on the batch x, which makes it the identity
        plus the folded bias both in training mode on batches like x and in evaluation mode."""
        assert not self.bn
        out = GridDecoder(*self.spec, bn=True, hp=self.hp)
        plain = dict(self.named_modules())
        for name, m in out.named_modules():
            if isinstance(m, nn.Conv2d):
                m.weight.copy_(plain[name].weight)
                if m.bias is not None:
                    m.bias.copy_(plain[name].bias)
        layers = [(out.enc[i], out.enc_bn[i], self.enc[i].bias) for i in range(len(self.enc))]
        layers += [(out.ctx[i], out.ctx_bn[i], self.ctx[i].bias) for i in range(len(self.ctx))]
        layers.append((out.fuse, out.fuse_bn, self.fuse.bias))
        fit_norms(out, layers, x)
        return out


@torch.no_grad()
def fit_norms(net, layers, x):
    """Sets the normalisation after each convolution of `layers` ((conv, norm, bias) in the order
    they run) so that the pair computes the convolution plus `bias`: from the statistics of the
    convolution's output on the batch x, which makes it exact in evaluation mode and nearly so in
    training mode on batches like x."""
    stats = {}
    hooks = [conv.register_forward_hook(lambda mod, inp, y: stats.__setitem__(mod, y)) for conv, _, _ in layers]
    for conv, bn, bias in layers:
        # with the earlier layers already exact, this layer's input is what the plain net sees
        bn.running_mean.zero_()
        bn.running_var.fill_(1.0 - bn.eps)
        bn.weight.fill_(1.0)
        bn.bias.copy_(bias)
        net.eval()(x)
        y = stats[conv]
        mean = y.mean((0, 2, 3))
        var = y.var((0, 2, 3), unbiased=False)
        bn.running_mean.copy_(mean)
        bn.running_var.copy_(var)
        bn.weight.copy_(torch.sqrt(var + bn.eps))
        bn.bias.copy_(mean + bias)
    for h in hooks:
        h.remove()


def cbr(ci, co, k=3, s=1, d=1):
    return nn.Sequential(nn.Conv2d(ci, co, k, s, d * (k // 2), dilation=d, bias=False),
                         nn.BatchNorm2d(co), nn.ReLU(inplace=True))


class Constellation(nn.Module):
    """Input [1,1,152,W] -> [1,3,76,W/2] logits (stride 2)."""

    def __init__(self, c=(12, 24, 40)):
        super().__init__()
        c1, c2, c3 = c
        self.s1 = nn.Sequential(cbr(1, 8, s=2), cbr(8, c1))                  # 1/2
        self.s2 = nn.Sequential(cbr(c1, c2, s=2), cbr(c2, c2))                # 1/4
        self.s3 = nn.Sequential(cbr(c2, c3, s=2), cbr(c3, c3, d=2), cbr(c3, c3, d=4), cbr(c3, c3, d=8))  # 1/8
        self.u2 = nn.Sequential(cbr(c3 + c2, c2, k=1), cbr(c2, c2))
        self.u1 = nn.Sequential(cbr(c2 + c1, c1, k=1), cbr(c1, c1))
        self.head = nn.Conv2d(c1, 3, 1)

    def forward(self, x):
        x1 = self.s1(x)
        x2 = self.s2(x1)
        x3 = self.s3(x2)
        y = F.interpolate(x3, scale_factor=2.0, mode="nearest")
        y = self.u2(torch.cat([y, x2], 1))
        y = F.interpolate(y, scale_factor=2.0, mode="nearest")
        y = self.u1(torch.cat([y, x1], 1))
        return self.head(y)


class LocalContrast(nn.Module):
    """Grey picture minus its local mean, over its local standard deviation, for each window:
    a symbol in a dark band or half in glare has a tenth of the contrast of one in open light,
    and convolutions with Relu are not gain-invariant. The local statistics are box means on a
    picture shrunk four times, spread back bilinearly: full-size box means of the wide window
    cost twice the rest of the detector in ONNX Runtime. Windows are in shrunk pixels and
    clipped at the border, not padded."""

    SHRINK = 4

    def __init__(self, windows=(3, 7), floor=0.02, limit=4.0):
        super().__init__()
        self.windows = tuple(windows)
        # the floor keeps flat areas from turning sensor noise into full-scale texture
        self.eps = floor * floor
        self.limit = limit

    @staticmethod
    def _mean(x, k):
        x = F.avg_pool2d(x, (1, k), 1, (0, k // 2), count_include_pad=False)
        return F.avg_pool2d(x, (k, 1), 1, (k // 2, 0), count_include_pad=False)

    def forward(self, x):
        # channel slices and adds, not a mean over the channel axis: ONNX Runtime's reduction
        # over channels costs as much as the detector's first convolution
        g = (x[:, 0:1] + x[:, 1:2] + x[:, 2:3]) * (1.0 / 3.0)
        r = self.SHRINK
        g_small = F.avg_pool2d(g, r)
        q_small = F.avg_pool2d(g * g, r)
        stats = torch.cat([t for k in self.windows for t in (self._mean(g_small, k), self._mean(q_small, k))], 1)
        stats = F.interpolate(stats, scale_factor=float(r), mode="bilinear", align_corners=False)
        out = []
        for i in range(len(self.windows)):
            m, q = stats[:, 2 * i:2 * i + 1], stats[:, 2 * i + 1:2 * i + 2]
            v = F.relu(q - m * m)
            out.append(torch.clamp((g - m) / torch.sqrt(v + self.eps), -self.limit, self.limit))
        return torch.cat(out, 1)


class Detector(nn.Module):
    """Input [1,3,256,256] -> dense head on a 32x32 grid (stride 8): raw maps
    box (4), class logits (2), angle vector (6). With `lcn`, the local-contrast channels of
    `LocalContrast` join the colour planes at the input."""

    WIDTHS = (12, 24, 32, 48, 40)
    # The local-contrast channels join an already trained network with zero weights, and Adam
    # moves a weight by about the learning rate per step however strong its gradient: a fixed
    # gain makes each step count four times, so that the channels come into use within a short
    # stretch at a low learning rate instead of disturbing the trained rest.
    LCN_GAIN = 4.0

    def __init__(self, w=WIDTHS, lcn=False):
        super().__init__()
        c1, c2, c3, c5, cf = w
        self.widths = tuple(w)
        self.lcn = LocalContrast() if lcn else None
        cin = 3 + (len(self.lcn.windows) if lcn else 0)
        self.b1 = cbr(cin, c1, s=2)      # 128
        self.b2 = cbr(c1, c2, s=2)       # 64
        self.b3 = cbr(c2, c3, s=2)       # 32
        self.b4 = cbr(c3, c3)            # 32
        self.b5 = cbr(c3, c5, s=2)       # 16
        self.b6 = nn.Sequential(cbr(c5, c5, d=2), cbr(c5, c5, d=4))
        self.f1 = cbr(c5 + c3, cf, k=1)
        self.f2 = cbr(cf, cf)
        self.head = nn.Conv2d(cf, 12, 1)

    @torch.no_grad()
    def widened(self, w):
        """The same function with more channels (see `copy_into_wider`), so training goes on from
        this network's result with more capacity."""
        out = Detector(w, lcn=self.lcn is not None)
        # f1 reads [upsampled b6, b4]: the old b4 channels move up by the new b6 width
        c_old, c_new = self.widths, out.widths
        f1_in = list(range(c_old[3])) + [c_new[3] + i for i in range(c_old[2])]
        return copy_into_wider(out, self, {"f1.0": f1_in})

    def forward(self, x):
        if self.lcn is not None:
            x = torch.cat([x, self.lcn(x) * self.LCN_GAIN], 1)
        x = self.b1(x)
        x = self.b2(x)
        x = self.b3(x)
        a = self.b4(x)
        y = self.b6(self.b5(a))
        y = F.interpolate(y, scale_factor=2.0, mode="nearest")
        y = self.f2(self.f1(torch.cat([y, a], 1)))
        return self.head(y)


def unfold_into(net, folded, x):
    """Puts back the batch normalisations an export folded into the convolutions: `net` is a
    freshly built network of the exported one's kind, `folded` the (weight, bias) of each of the
    exported convolutions in the order they run (the conv-norm-relu blocks, then the head). As
    `GridDecoder.unfolded` (`fit_norms`), so training goes on from a shipped file."""
    blocks = [m for m in net.modules() if isinstance(m, nn.Sequential) and len(m) >= 2
              and isinstance(m[0], nn.Conv2d) and isinstance(m[1], nn.BatchNorm2d)]
    if len(folded) != len(blocks) + 1:
        raise ValueError("expected %d convolutions, got %d" % (len(blocks) + 1, len(folded)))
    with torch.no_grad():
        for blk, (w, _) in zip(blocks, folded):
            blk[0].weight.copy_(w)
        net.head.weight.copy_(folded[-1][0])
        net.head.bias.copy_(folded[-1][1])
    fit_norms(net, [(blk[0], blk[1], b) for blk, (_, b) in zip(blocks, folded)], x)
    return net


class DetectorExport(nn.Module):
    """Decodes the dense maps into the three outputs of the engine contract."""

    def __init__(self, net, grid=32, stride=8.0, anchor=32.0, box_pool=0, pool_power=2.0):
        super().__init__()
        if box_pool and box_pool % 2 == 0:
            raise ValueError("the box pooling window must be odd, so that it stays centred on its cell")
        self.net = net
        self.box_pool = box_pool
        self.pool_power = pool_power
        ys, xs = torch.meshgrid(torch.arange(grid, dtype=torch.float32), torch.arange(grid, dtype=torch.float32),
                                indexing="ij")
        self.register_buffer("gx", (xs.reshape(1, -1) + 0.5))
        self.register_buffer("gy", (ys.reshape(1, -1) + 0.5))
        self.stride = stride
        self.anchor = anchor
        self.grid = grid

    def forward(self, x):
        m = self.net(x)                      # [1,12,32,32]
        m = m.reshape(1, 12, self.grid * self.grid)
        cx = (self.gx + m[:, 0]) * self.stride
        cy = (self.gy + m[:, 1]) * self.stride
        lw = torch.clamp(m[:, 2], -6.0, 4.0)
        lh = torch.clamp(m[:, 3], -6.0, 4.0)
        probs = torch.sigmoid(m[:, 4:6])
        if self.box_pool:
            # The engine takes the box of the best-scoring cell. On a large symbol that cell often
            # lies off the centre, sees only part of the symbol and predicts a box pulled towards
            # itself and too short; its neighbours err the other way. Each cell therefore gives
            # the score-weighted mean box of the cells around it (centre, log width, log height);
            # a cell with nothing scored around it keeps its own box.
            g, k = self.grid, self.box_pool
            wgt = probs.max(1).values ** self.pool_power
            own = torch.stack([cx, cy, lw, lh], 1)
            both = torch.cat([own * wgt[:, None], wgt[:, None]], 1).reshape(1, 5, g, g)
            both = F.avg_pool2d(both, k, 1, k // 2).reshape(1, 5, g * g)
            eps = 1e-6
            geo = (both[:, 0:4] + eps * own) / (both[:, 4:5] + eps)
            cx, cy, lw, lh = geo[:, 0], geo[:, 1], geo[:, 2], geo[:, 3]
        w = torch.exp(lw) * self.anchor
        h = torch.exp(lh) * self.anchor
        boxes = torch.stack([cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2], 2) * (1.0 / 256.0)
        scores = probs.permute(0, 2, 1)
        angle = m[:, 6:12].permute(0, 2, 1)
        return boxes, scores, angle
