// Executor of an snet network: named values, operator dispatch, Conv+Relu fusion, profiling.

#include "engines/snet_engine.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "engines/snet_buffers.h"
#include "engines/snet_conv.h"

namespace tarvel::snet {

namespace {

// Runs a loaded network's nodes in list order on one input, so a node must come after those that
// make its inputs. Each step looks its operands up by name in a per-call Run, where values made so
// far come before the network's constants, computes a fresh tensor and stores it under an output
// name. Conv goes to conv2d, while Relu, Concat and Squeeze are computed here. Buffers go back to
// the pool when a name is overwritten or the Run ends.
constexpr std::size_t kExtraBuckets = 4;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("snet: " + what); }

// {1, 3, 32, 32} gives 3072, a zero extent gives 0 and an empty list gives 1, as for a scalar.
std::size_t elementCount(const std::vector<std::int64_t>& dims) {
    std::uint64_t p = 1;
    for (const auto d : dims) {
        // Checked before the cast, which would turn -1 into 2^64 - 1.
        if (d < 0) fail("negative dim in input tensor");
        if (__builtin_mul_overflow(p, static_cast<std::uint64_t>(d), &p)) fail("size overflow in input tensor");
    }
    return static_cast<std::size_t>(p);
}

class Run {
public:
    Run(const std::unordered_map<std::string, SnetTensor>& constants, std::size_t nodeCount)
        : constants_(constants) {
        // Each node stores at most one value and the input takes one more, so the names fit
        // without a rehash.
        values_.reserve(nodeCount + kExtraBuckets);
    }

    // The reference survives stores of other names, since unordered_map does not move its
    // elements, but storing the same name again replaces what it refers to.
    const SnetTensor& find(const std::string& name) const {
        if (const auto it = values_.find(name); it != values_.end()) return it->second;
        if (const auto it = constants_.find(name); it != constants_.end()) return it->second;
        fail("missing tensor " + name);
    }

    void store(const std::string& name, SnetTensor tensor) {
        auto [it, inserted] = values_.try_emplace(name);
        // A repeated name gives up its old memory here, so a result must be complete before it is
        // stored: a node's output may carry the name of its own input.
        if (!inserted) releaseBuffer(std::move(it->second.data));
        it->second = std::move(tensor);
    }

    // The intermediate tensors' memory goes back to this thread's pool for the next run.
    ~Run() {
        for (auto& entry : values_) releaseBuffer(std::move(entry.second.data));
    }

private:
    // Borrowed from the engine, which must outlive the Run.
    const std::unordered_map<std::string, SnetTensor>& constants_;
    std::unordered_map<std::string, SnetTensor> values_;
};

// Checks every input before copying whole H * W planes. The list must not be empty; run() ensures
// that.
SnetTensor concatChannels(const std::vector<const SnetTensor*>& inputs, int axis) {
    const SnetTensor& first = *inputs.front();
    const int rank = static_cast<int>(first.dims.size());
    // Negative axes count from the end: -3 at rank 4 is axis 1.
    const int normalised = axis < 0 ? axis + rank : axis;
    if (rank != 4 || normalised != 1) fail("Concat runs only on the channel axis of 4-D tensors");
    SnetTensor out;
    out.dims = first.dims;
    std::int64_t channels = 0;
    for (const SnetTensor* in : inputs) {
        if (in->dims.size() != 4 || in->dims[0] != first.dims[0] || in->dims[2] != first.dims[2] ||
            in->dims[3] != first.dims[3])
            fail("Concat inputs differ in batch, height or width");
        // The copy below takes its offsets from the dims, so a shorter data vector would be read
        // past its end.
        if (in->data.size() != elementCount(in->dims)) fail("Concat input holds fewer or more values than its dims");
        if (__builtin_add_overflow(channels, in->dims[1], &channels) || channels > std::numeric_limits<std::int32_t>::max())
            fail("size overflow in Concat");
    }
    out.dims[1] = channels;
    out.data = acquireBuffer(elementCount(out.dims), false);  // every value is copied in below
    const std::size_t N = static_cast<std::size_t>(out.dims[0]);
    const std::size_t Co = static_cast<std::size_t>(channels);
    const std::size_t P = static_cast<std::size_t>(out.dims[2] * out.dims[3]);
    std::size_t start = 0;
    // The output keeps each image's channels together. With inputs of 16 and 32 channels Co is 48,
    // so channel 0 of the second input in image 1 lands at plane 1 * 48 + 16 + 0 = 64.
    for (const SnetTensor* in : inputs) {
        const std::size_t Cj = static_cast<std::size_t>(in->dims[1]);
        for (std::size_t n = 0; n < N; ++n)
            for (std::size_t c = 0; c < Cj; ++c)
                std::copy_n(in->data.data() + (n * Cj + c) * P, P, out.data.data() + (n * Co + start + c) * P);
        start += Cj;
    }
    return out;
}

// Dropping extents of 1 moves no element, so the data is copied unchanged. {1, 128, 1, 1} becomes
// {128} with no axes and {1, 128, 1} with axes {-1}.
SnetTensor squeeze(const SnetTensor& x, const std::vector<std::int32_t>& axes) {
    const int rank = static_cast<int>(x.dims.size());
    SnetTensor out;
    for (int p = 0; p < rank; ++p) {
        bool named = axes.empty();
        for (const auto a : axes)
            if ((a < 0 ? a + rank : a) == p) named = true;
        // A named axis whose extent is not 1 is kept, not rejected.
        if (!(named && x.dims[p] == 1)) out.dims.push_back(x.dims[p]);
    }
    out.data = acquireBuffer(x.data.size(), false);
    std::copy(x.data.begin(), x.data.end(), out.data.begin());
    return out;
}

}  // namespace

SnetTensor SnetEngine::run(const SnetTensor& input) const { return run(input, ConvKernel::Auto); }

SnetTensor SnetEngine::run(const SnetTensor& input, ConvKernel kernel) const {
    if (input.data.size() != elementCount(input.dims)) fail("input holds fewer or more values than its dims");
    Run values(tensors_, nodes_.size());
    // The Run owns what it stores and later gives it to the pool, so it needs its own copy of the
    // caller's tensor.
    SnetTensor inputCopy{input.dims, acquireBuffer(input.data.size(), false)};
    std::copy(input.data.begin(), input.data.end(), inputCopy.data.begin());
    values.store(inputName_, std::move(inputCopy));

    std::unordered_map<std::string, int> consumers;
    consumers.reserve(std::max<std::size_t>(1, 2 * nodes_.size()));
    // Counts mentions, not nodes: a node reading one name twice adds 2.
    for (const SnetNode& node : nodes_)
        for (const std::string& name : node.inputs) ++consumers[name];
    const bool profile = std::getenv("SNET_PROFILE") != nullptr;

    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        const SnetNode& node = nodes_[i];
        const auto t0 = std::chrono::steady_clock::now();
        // Nodes are checked when loaded; these guards keep a hand-built engine from reading past its lists.
        if (node.outputs.empty()) fail("node " + std::to_string(i) + " has no outputs");
        if (node.op == "Conv") {
            if (node.inputs.size() < 2) fail("Conv node needs data and weights");
            const SnetTensor& x = values.find(node.inputs[0]);
            const SnetTensor& w = values.find(node.inputs[1]);
            const SnetTensor* b = node.inputs.size() >= 3 ? &values.find(node.inputs[2]) : nullptr;
            const SnetNode* next = i + 1 < nodes_.size() ? &nodes_[i + 1] : nullptr;
            // Fusing never stores the Conv's own output, so the Relu must come directly after it
            // and be the only node input naming it.
            const bool fuse = next && next->op == "Relu" && next->inputs.size() == 1 && !next->outputs.empty() &&
                              next->inputs[0] == node.outputs[0] && consumers[node.outputs[0]] == 1;
            // May be null; conv2d then prepares the weights itself.
            const PreparedWeights* prepared = i < prepared_.size() ? prepared_[i].get() : nullptr;
            // Weights that are a run's own value, not the network's constant, are prepared per call.
            if (prepared && !tensors_.count(node.inputs[1])) prepared = nullptr;
            SnetTensor result = conv2d(x, w, b, node, fuse, kernel, prepared);
            if (fuse) {
                values.store(next->outputs[0], std::move(result));
                // Skips the Relu, whose result is already stored.
                ++i;
            } else {
                values.store(node.outputs[0], std::move(result));
            }
        } else if (node.op == "Relu") {
            if (node.inputs.empty()) fail("Relu node has no input");
            const SnetTensor& x = values.find(node.inputs[0]);
            SnetTensor y{x.dims, acquireBuffer(x.data.size(), false)};
            // std::max returns its first argument unless that is smaller, so -1.5 becomes 0 and
            // NaN stays NaN.
            std::transform(x.data.begin(), x.data.end(), y.data.begin(), [](float v) { return std::max(v, 0.0f); });
            values.store(node.outputs[0], std::move(y));
        } else if (node.op == "Concat") {
            if (node.inputs.empty()) fail("Concat node has no input");
            std::vector<const SnetTensor*> inputs;
            // The pointers stay valid because nothing is stored until concatChannels has returned.
            for (const std::string& name : node.inputs) inputs.push_back(&values.find(name));
            values.store(node.outputs[0], concatChannels(inputs, node.axis));
        } else if (node.op == "Squeeze") {
            if (node.inputs.empty()) fail("Squeeze node has no input");
            values.store(node.outputs[0], squeeze(values.find(node.inputs[0]), node.axes));
        } else {
            fail("unsupported op " + node.op);
        }
        if (profile) {
            const auto t1 = std::chrono::steady_clock::now();
            // Dividing nanoseconds keeps the fraction: 1500 ns prints as 1.5 us.
            const double us = std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count() / 1000.0;
            std::fprintf(stderr, "[snet-prof] node %2zu %-8s %.1f us\n", i, node.op.c_str(), us);
        }
    }
    // The copy is made before `values` is destroyed and its buffers go to the pool.
    return values.find(outputName_);
}

}  // namespace tarvel::snet
