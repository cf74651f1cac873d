#pragma once

// The built-in CPU engine for the module-grid decoders.
//
// Blob format (all integers little-endian; the parser in snet_blob.cpp is the reference):
//
//   [ "SNET" ]          optional 4-byte magic
//   u32 L               header length in bytes
//   L bytes             UTF-8 JSON header (one object, strict: no comments, nothing but blanks after it)
//   D bytes             data area: float32 little-endian values, 4 bytes each, no alignment
//
// Header:
//   "tensors":     [ {"name": str, "dims": [int...], "off": byte offset into the data area,
//                     "len": number of floats (must equal the product of "dims")} ... ]   optional
//                  conv weights [M, C/group, kh, kw], biases [M]; the first tensor of a name wins
//   "nodes":       [ {"op": str, "inputs": [str...], "outputs": [str...], ...} ... ]    optional,
//                  execution order = file order
//       "Conv":    inputs data, weights[, bias]; "kernel_shape" [kh,kw], "strides" [sh,sw],
//                  "dilations" [dh,dw], "pads" [top,left,bottom,right] (all four required),
//                  "group" (default 1)
//       "Relu":    inputs [x]
//       "Concat":  inputs [x...], "axis" (default 1; only the channel axis of N,C,H,W runs)
//       "Squeeze": inputs [x], "axes" (default empty = every extent of 1; negatives from the end)
//   "inputs":      [str]  first element names the graph input          required
//   "outputs":     [str]  first element names the graph output         required
//   "input_dims":  [int...] declared input extents   (the decoders compare their product)
//   "output_dims": [int...] declared output extents
// Numbers may be integers or floats (truncated toward zero). Anything malformed throws
// std::runtime_error "snet: ..." (or the JSON library's own parse/type error); a blob never makes
// the engine read outside its bytes or its tensors.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarvel::snet {

// A float32 tensor, row-major (last extent fastest); 4-D tensors are N, C, H, W.
struct SnetTensor {
    std::vector<std::int64_t> dims;
    std::vector<float> data;
};

struct SnetNode {
    std::string op;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    std::int32_t kernelShape[2] = {0, 0};
    std::int32_t strides[2] = {1, 1};
    std::int32_t dilations[2] = {1, 1};
    std::int32_t pads[4] = {0, 0, 0, 0};  // top, left, bottom, right
    std::int32_t group = 1;
    std::int32_t axis = 1;
    std::vector<std::int32_t> axes;
};

// Which kernels the convolutions use: Auto takes the widest the processor has (AVX-512, then AVX2,
// then the portable one).
enum class ConvKernel { Auto, Avx2, Portable, Avx512 };

class SnetEngine;
struct PreparedWeights;
// Fills an empty engine from a blob; throws on every malformed input.
void parseSnetBlob(SnetEngine& engine, const std::uint8_t* data, std::size_t size);

// A network loaded from a blob. Immutable after construction, so concurrent runs are safe.
class SnetEngine {
public:
    // Copies what it needs; the caller may wipe its bytes afterwards.
    SnetEngine(const std::uint8_t* data, std::size_t size);

    // Runs the nodes in file order on one input and returns a copy of the output tensor.
    // SNET_PROFILE (any value) prints one timing line per node to standard error.
    SnetTensor run(const SnetTensor& input) const;
    // The same with a chosen convolution kernel (benchmarks and tests compare the two);
    // Avx2 or Avx512 on a processor without it throws.
    SnetTensor run(const SnetTensor& input, ConvKernel kernel) const;

    const std::string& inputName() const { return inputName_; }
    const std::string& outputName() const { return outputName_; }
    const std::vector<std::int64_t>& inputDims() const { return inputDims_; }
    const std::vector<std::int64_t>& outputDims() const { return outputDims_; }
    const std::unordered_map<std::string, SnetTensor>& tensors() const { return tensors_; }
    const std::vector<SnetNode>& nodes() const { return nodes_; }

private:
    friend void parseSnetBlob(SnetEngine&, const std::uint8_t*, std::size_t);

    std::unordered_map<std::string, SnetTensor> tensors_;
    std::vector<SnetNode> nodes_;
    std::string inputName_;
    std::string outputName_;
    std::vector<std::int64_t> inputDims_;
    std::vector<std::int64_t> outputDims_;
    // Per node: its weights as the vector kernels take them (empty for other nodes).
    std::vector<std::shared_ptr<const PreparedWeights>> prepared_;
};

}  // namespace tarvel::snet
