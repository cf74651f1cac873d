// Parser of the snet blob: the byte layout and the JSON header described in snet_engine.h.

#include "core/json_parse.h"
#include "core/json_read.h"
#include "engines/snet_engine.h"
#include "engines/snet_conv.h"

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarvel::snet {

namespace {

using json = nlohmann::json;

constexpr char kMagic[4] = {'S', 'N', 'E', 'T'};
constexpr std::size_t kWordBytes = 4;
// Tensor lengths in the header count floats while offsets count bytes; this factor converts
// between them.
constexpr std::size_t kFloatBytes = 4;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("snet: " + what); }

// Reads a JSON number as an integer of type T. Floats are truncated toward zero; a value that
// does not fit T is refused rather than wrapped. Non-numbers get the JSON library's own type error.
template <class T>
T readInt(const json& j) {
    if (!j.is_number()) return j.get<T>();  // the library's "type must be number, but is ..." (booleans convert)
    const auto v = jsonNumberTruncatedAs<T>(j);
    if (!v) fail("number out of range: " + j.dump());
    return *v;
}

// Element i of a list; a missing element reads as null, so the caller's conversion reports
// "type must be ..., but is null". A value that is not an array gets the library's indexing error.
json listElement(const json& list, std::size_t i) {
    if (!list.is_array()) return list.at(i);
    return i < list.size() ? list[i] : json(nullptr);
}

// Element 0 of a top-level or node list that may be absent.
json firstOf(const json& object, const char* key) {
    // A header that is not an object skips the parser's tensors and nodes blocks and is refused
    // here, by the library's own type error.
    if (!object.is_object()) return object.at(key);
    const auto it = object.find(key);
    if (it == object.end()) return json(nullptr);
    return listElement(*it, 0);
}

std::vector<std::string> readStrings(const json& list) {
    if (!list.is_array()) return list.get<std::vector<std::string>>();
    std::vector<std::string> out;
    out.reserve(list.size());
    for (const auto& e : list) out.push_back(e.get<std::string>());
    return out;
}

// Accepts extents from 0 to 2147483647, so a dynamic extent written as -1 is refused. Having no
// negatives lets productOf cast to unsigned without changing a value.
std::vector<std::int64_t> readDims(const json& list, const char* what) {
    if (!list.is_array()) list.at(0);  // the library's error for a non-list
    std::vector<std::int64_t> dims;
    for (const auto& e : list) {
        const auto d = readInt<std::int64_t>(e);
        if (d < 0) fail(std::string("negative dim in ") + what);
        if (d > std::numeric_limits<std::int32_t>::max()) fail(std::string("dim too large in ") + what);
        dims.push_back(d);
    }
    return dims;
}

// An empty list gives 1, the element count of a scalar, and {16,3,3,3} gives 432. Overflow is
// checked at each step, so a zero that comes after an overflowing product does not rescue it.
std::uint64_t productOf(const std::vector<std::int64_t>& dims, const std::string& what) {
    std::uint64_t p = 1;
    for (const auto d : dims) {
        if (__builtin_mul_overflow(p, static_cast<std::uint64_t>(d), &p)) fail("size overflow in " + what);
    }
    return p;
}

// Both values are required: a missing key throws, a one-element list fails on its null second
// element, and elements past the second are ignored.
void readPair(const json& node, const char* key, std::int32_t out[2]) {
    const json& list = node.at(key);
    out[0] = readInt<std::int32_t>(listElement(list, 0));
    out[1] = readInt<std::int32_t>(listElement(list, 1));
}

void checkNode(const SnetNode& n, std::size_t index) {
    const std::string where = "node " + std::to_string(index) + " (" + n.op + ")";
    std::size_t minInputs = 0;
    // The second input names the weights, which the SnetEngine constructor looks up among the
    // tensors.
    if (n.op == "Conv") minInputs = 2;
    else if (n.op == "Relu" || n.op == "Concat" || n.op == "Squeeze") minInputs = 1;
    else return;  // unsupported operators load and fail when the network runs
    if (n.inputs.size() < minInputs) fail(where + " needs at least " + std::to_string(minInputs) + " inputs");
    if (n.outputs.empty()) fail(where + " has no outputs");
    if (n.op != "Conv") return;
    if (n.kernelShape[0] < 1 || n.kernelShape[1] < 1) fail(where + ": kernel_shape must be positive");
    if (n.strides[0] < 1 || n.strides[1] < 1) fail(where + ": strides must be positive");
    if (n.dilations[0] < 1 || n.dilations[1] < 1) fail(where + ": dilations must be positive");
    for (const auto p : n.pads)
        if (p < 0) fail(where + ": negative pads");
    if (n.group < 1) fail(where + ": group must be positive");
}

}  // namespace

// Reads, in order, an optional magic, the header length, the JSON header and the float area. The
// engine is filled in place, so a throw can come after some tensors and nodes are stored; in the
// constructor that means the engine never comes to exist.
void parseSnetBlob(SnetEngine& engine, const std::uint8_t* data, std::size_t size) {
    // Guarantees the four bytes that the magic comparison reads, which are the length word in a
    // blob without magic.
    if (size <= 3 || data == nullptr) fail("truncated");
    std::size_t pos = 0;
    if (std::memcmp(data, kMagic, sizeof kMagic) == 0) {
        pos = sizeof kMagic;
        if (size - pos <= 3) fail("truncated");
    }
    // Assembled as little-endian whatever the host: bytes 44, 1, 0, 0 give 44 + 256 = 300. The
    // casts keep the shift by 24 unsigned.
    const std::uint32_t headerLen = static_cast<std::uint32_t>(data[pos]) |
                                    static_cast<std::uint32_t>(data[pos + 1]) << 8 |
                                    static_cast<std::uint32_t>(data[pos + 2]) << 16 |
                                    static_cast<std::uint32_t>(data[pos + 3]) << 24;
    pos += kWordBytes;
    const std::size_t remaining = size - pos;
    // Comparing with what is left avoids a sum that could wrap. A 300-byte blob with magic has 292
    // bytes left, so a header length of 293 is refused.
    if (headerLen > remaining) fail("bad header length");

    const char* headerBegin = reinterpret_cast<const char*>(data + pos);
    const json header = parseJsonOrThrow(std::string_view(headerBegin, headerLen));
    const std::uint8_t* area = data + pos + headerLen;
    const std::size_t areaSize = remaining - headerLen;

    if (header.is_object() && header.contains("tensors")) {
        const json& list = header.at("tensors");
        if (!list.is_array()) fail("\"tensors\" must be a list");
        for (const auto& t : list) {
            const std::vector<std::int64_t> dims = readDims(t.at("dims"), "tensor dims");
            const auto off = readInt<std::uint32_t>(t.at("off"));
            const auto len = readInt<std::uint32_t>(t.at("len"));
            // The first test keeps the subtraction from wrapping, and dividing avoids multiplying
            // len. With an area of 100 bytes and off 40, 60 bytes remain, so len 15 passes and 16
            // fails. This also bounds the allocation below by the blob's size.
            if (off > areaSize || (areaSize - off) / kFloatBytes < len) fail("tensor out of blob bounds");
            SnetTensor tensor;
            tensor.dims = dims;
            tensor.data.resize(len);
            // A byte copy works at any offset, aligned for float or not, and leaves the tensor
            // independent of the caller's buffer.
            if (len > 0) std::memcpy(tensor.data.data(), area + off, std::size_t{len} * kFloatBytes);
            std::string name = t.at("name").get<std::string>();
            // Ties the extents to the stored count, so walking the tensor by its dims stays inside
            // data: {2,3} needs len 6.
            if (productOf(tensor.dims, "tensor " + name) != len)
                fail("tensor " + name + " holds " + std::to_string(len) + " values, its dims need " +
                     std::to_string(productOf(tensor.dims, name)));
            engine.tensors_.emplace(std::move(name), std::move(tensor));
        }
    }

    if (header.is_object() && header.contains("nodes")) {
        const json& list = header.at("nodes");
        if (!list.is_array()) fail("\"nodes\" must be a list");
        for (const auto& n : list) {
            SnetNode node;
            node.op = n.at("op").get<std::string>();
            node.inputs = readStrings(n.at("inputs"));
            node.outputs = readStrings(n.at("outputs"));
            if (node.op == "Concat") {
                if (n.contains("axis")) node.axis = readInt<std::int32_t>(n.at("axis"));
            } else if (node.op == "Squeeze") {
                if (n.contains("axes")) {
                    const json& axes = n.at("axes");
                    if (!axes.is_array()) axes.at(0);
                    for (const auto& a : axes) node.axes.push_back(readInt<std::int32_t>(a));
                }
            } else if (node.op == "Conv") {
                // These three lists and pads must be present for a Conv; only group may be left
                // out, which keeps the value SnetNode starts with.
                readPair(n, "kernel_shape", node.kernelShape);
                readPair(n, "strides", node.strides);
                readPair(n, "dilations", node.dilations);
                const json& pads = n.at("pads");
                for (std::size_t i = 0; i < 4; ++i) node.pads[i] = readInt<std::int32_t>(listElement(pads, i));
                if (n.contains("group")) node.group = readInt<std::int32_t>(n.at("group"));
            }
            // Checked before it is appended, so nodes_.size() is the index this node will get and
            // messages count from zero.
            checkNode(node, engine.nodes_.size());
            engine.nodes_.push_back(std::move(node));
        }
    }

    // Both names are mandatory: an absent or empty list yields null, and the string conversion
    // throws.
    engine.inputName_ = firstOf(header, "inputs").get<std::string>();
    engine.outputName_ = firstOf(header, "outputs").get<std::string>();

    if (header.is_object() && header.contains("input_dims"))
        engine.inputDims_ = readDims(header.at("input_dims"), "input_dims");
    if (header.is_object() && header.contains("output_dims"))
        engine.outputDims_ = readDims(header.at("output_dims"), "output_dims");
}

// Parsing comes first because prepared_ mirrors nodes_: slot i belongs to node i.
SnetEngine::SnetEngine(const std::uint8_t* data, std::size_t size) {
    parseSnetBlob(*this, data, size);
    // The weights' packed and transformed forms, once, instead of on every run.
    prepared_.resize(nodes_.size());
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        const SnetNode& node = nodes_[i];
        if (node.op != "Conv" || node.inputs.size() < 2) continue;
        const auto it = tensors_.find(node.inputs[1]);
        // Weights that are not among the stored tensors leave the slot null instead of failing the
        // load.
        if (it != tensors_.end()) prepared_[i] = std::make_shared<const PreparedWeights>(prepareWeights(it->second, node));
    }
}

}  // namespace tarvel::snet
