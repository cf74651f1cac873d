/*
 * Feeds hand-made snet blobs to SnetEngine and checks what the loader accepts, what it refuses and
 * with which message. A blob is an optional four-byte magic, a little-endian 32-bit header length,
 * a JSON header and a data area of floats. The helpers here produce the JSON text, makeBlob packs
 * it, and load or loadError hands the bytes to the engine. No network is run; the tests look only
 * at the parsed tensors, nodes and names.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/json_parse.h"
#include "engines/engine_test_util.h"
#include "kit/deep_json.h"
#include "engines/snet_engine.h"

namespace {

using tarvel::snet::SnetEngine;
using tarvel::test::makeBlob;

SnetEngine load(const std::vector<std::uint8_t>& blob) { return SnetEngine(blob.data(), blob.size()); }

// Turns the outcome into a string. A blob that loads gives the marker text, which matches none of
// the expected messages and so fails the test.
std::string loadError(const std::vector<std::uint8_t>& blob) {
    try {
        load(blob);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

// The input and output names a header needs in order to load; header adds them to every body, so a
// case spells out only the part it is about.
const char* const kIo = R"("inputs":["x"],"outputs":["y"])";

// The comma is added only after a non-empty body, as JSON allows no leading comma: an empty body
// gives just the two name lists.
std::string header(const std::string& body) { return "{" + body + (body.empty() ? "" : ",") + kIo + "}"; }

struct BadBlob {
    const char* label;
    std::vector<std::uint8_t> blob;
    // A fragment of the message, not the whole: errors from the JSON library carry a prefix of
    // their own.
    const char* expected;
};

TEST(SnetBlob, MalformedBlobsFailWithTheirMessage) {
    // Left open on purpose: each case appends its attributes and closes the node and the list with
    // }].
    const std::string conv = R"("nodes":[{"op":"Conv","inputs":["x","w"],"outputs":["y"],)";
    // In a tensor, off counts bytes and len counts floats. With one float of data, off 1 leaves 3
    // bytes, which hold no whole float, so len 1 is refused. Dims multiply to the number of
    // values: [2,2] needs 4, not 3, and three dims of 2147483647 exceed 64 bits. The deeply nested
    // headers must be stopped by the depth bound before recursion can exhaust the stack.
    const std::vector<BadBlob> cases = {
        {"three bytes", {'S', 'N', 'E'}, "snet: truncated"},
        {"magic and three bytes", {'S', 'N', 'E', 'T', 1, 0, 0}, "snet: truncated"},
        {"header longer than blob", {'S', 'N', 'E', 'T', 9, 0, 0, 0, '{', '}'},
         "snet: bad header length"},
        {"empty header", {'S', 'N', 'E', 'T', 0, 0, 0, 0}, "parse_error"},
        {"trailing text", makeBlob(header("") + " x"), "parse_error"},
        {"comment", makeBlob("/*c*/" + header("")), "parse_error"},
        {"inputs absent", makeBlob(std::string(R"({"outputs":["y"]})")), "type must be string, but is null"},
        {"inputs not strings", makeBlob(std::string(R"({"inputs":[1],"outputs":["y"]})")), "type must be string, but is number"},
        {"header is an array", makeBlob(std::string("[1]")), "type_error"},
        {"tensor out of bounds", makeBlob(header(R"("tensors":[{"name":"w","dims":[1],"off":1,"len":1}])"), {1.0f}),
         "snet: tensor out of blob bounds"},
        {"tensor off beyond data", makeBlob(header(R"("tensors":[{"name":"w","dims":[0],"off":5,"len":0}])"), {1.0f}),
         "snet: tensor out of blob bounds"},
        {"tensor name a number", makeBlob(header(R"("tensors":[{"name":3,"dims":[1],"off":0,"len":1}])"), {1.0f}),
         "type must be string, but is number"},
        {"off a string", makeBlob(header(R"("tensors":[{"name":"w","dims":[1],"off":"0","len":1}])"), {1.0f}),
         "type must be number, but is string"},
        {"tensor name missing", makeBlob(header(R"("tensors":[{"dims":[1],"off":0,"len":1}])"), {1.0f}), "key 'name' not found"},
        {"len differs from dims", makeBlob(header(R"("tensors":[{"name":"w","dims":[2,2],"off":0,"len":3}])"), {1, 2, 3}),
         "snet: tensor w holds 3 values, its dims need 4"},
        {"negative dim", makeBlob(header(R"("tensors":[{"name":"w","dims":[-1],"off":0,"len":0}])")), "snet: negative dim"},
        {"dims overflow", makeBlob(header(R"("tensors":[{"name":"w","dims":[2147483647,2147483647,2147483647],"off":0,"len":0}])")),
         "snet: size overflow"},
        {"huge float", makeBlob(header(R"("tensors":[{"name":"w","dims":[1e300],"off":0,"len":0}])")), "snet: number out of range"},
        // 2^63 as a double is one past the largest 64-bit dim: refused, not converted.
        {"float at the 64-bit limit", makeBlob(header(R"("tensors":[{"name":"w","dims":[9223372036854775808.0],"off":0,"len":0}])")),
         "snet: number out of range"},
        {"off a fraction past 32 bits", makeBlob(header(R"("tensors":[{"name":"w","dims":[0],"off":4294967296.5,"len":0}])")),
         "snet: number out of range"},
        {"kernel_shape one element",
         makeBlob(header(conv + R"("kernel_shape":[3],"strides":[1,1],"dilations":[1,1],"pads":[0,0,0,0]}])")),
         "type must be number, but is null"},
        {"pads three elements",
         makeBlob(header(conv + R"("kernel_shape":[3,3],"strides":[1,1],"dilations":[1,1],"pads":[0,0,0]}])")),
         "type must be number, but is null"},
        {"strides a number",
         makeBlob(header(conv + R"("kernel_shape":[3,3],"strides":2,"dilations":[1,1],"pads":[0,0,0,0]}])")),
         "type_error"},
        {"strides missing", makeBlob(header(conv + R"("kernel_shape":[3,3],"dilations":[1,1],"pads":[0,0,0,0]}])")),
         "key 'strides' not found"},
        {"zero stride",
         makeBlob(header(conv + R"("kernel_shape":[3,3],"strides":[0,1],"dilations":[1,1],"pads":[0,0,0,0]}])")),
         "snet: node 0 (Conv): strides must be positive"},
        {"negative pad",
         makeBlob(header(conv + R"("kernel_shape":[3,3],"strides":[1,1],"dilations":[1,1],"pads":[0,-1,0,0]}])")),
         "snet: node 0 (Conv): negative pads"},
        {"conv with one input",
         makeBlob(header(R"("nodes":[{"op":"Conv","inputs":["x"],"outputs":["y"],"kernel_shape":[1,1],"strides":[1,1],"dilations":[1,1],"pads":[0,0,0,0]}])")),
         "snet: node 0 (Conv) needs at least 2 inputs"},
        {"relu without output", makeBlob(header(R"("nodes":[{"op":"Relu","inputs":["x"],"outputs":[]}])")),
         "snet: node 0 (Relu) has no outputs"},
        {"concat without input", makeBlob(header(R"("nodes":[{"op":"Concat","inputs":[],"outputs":["y"]}])")),
         "snet: node 0 (Concat) needs at least 1 inputs"},
        {"nodes not a list", makeBlob(header(R"("nodes":{"op":"Relu"})")), "snet: \"nodes\" must be a list"},
        {"100,000 nested arrays", makeBlob(header("\"x\":" + tarvel::testkit::nestedArrays(100000))),
         "nesting deeper than 64 levels"},
        {"60,000 nested objects", makeBlob(header("\"x\":" + tarvel::testkit::nestedObjects(60000))),
         "nesting deeper than 64 levels"},
        {"one level past the bound", makeBlob(header("\"x\":" + tarvel::testkit::nestedArrays(tarvel::kJsonMaxDepth))),
         "nesting deeper than 64 levels"},
    };
    for (const auto& c : cases) {
        // Adds the label to a failure report; without it a failure inside the loop would not show
        // which blob caused it.
        SCOPED_TRACE(c.label);
        EXPECT_NE(loadError(c.blob).find(c.expected), std::string::npos) << loadError(c.blob);
    }
}

TEST(SnetBlob, HeaderNestedJustAtTheBoundLoads) {
    // The header object is itself one level, so kJsonMaxDepth - 1 arrays inside it reach the bound
    // exactly. One more array is the failing case in the table above.
    EXPECT_NO_THROW(load(makeBlob(header("\"x\":" + tarvel::testkit::nestedArrays(tarvel::kJsonMaxDepth - 1)))));
}

TEST(SnetBlob, DataAreaBoundsAreExact) {
    // Header length equal to the remaining bytes: empty data area.
    EXPECT_NO_THROW(load(makeBlob(header(R"("tensors":[{"name":"w","dims":[0],"off":0,"len":0}])"))));
    // D = 10 bytes: off 2, len 2 fits (8 bytes); off 3, len 2 does not ((10 - 3) / 4 = 1).
    auto withArea = [](const char* tensor) {
        // The header length is already written when the ten bytes are appended, so they count as
        // data area. makeBlob alone could only add multiples of four bytes, which would not test
        // the rounding down.
        auto blob = makeBlob(header(std::string(R"("tensors":[)") + tensor + "]"));
        blob.insert(blob.end(), 10, 0);
        return blob;
    };
    EXPECT_NO_THROW(load(withArea(R"({"name":"w","dims":[2],"off":2,"len":2})")));
    EXPECT_EQ(loadError(withArea(R"({"name":"w","dims":[2],"off":3,"len":2})")), "snet: tensor out of blob bounds");
}

TEST(SnetBlob, ParsesFieldsDefaultsAndFirstTensorWins) {
    // One header collects the lenient cases: a tensor name used twice, surplus elements in strides
    // and pads, an unknown key, an unknown operator, omitted attributes and a second input name.
    // All of them load.
    const std::string text = R"({"tensors":[{"name":"w","dims":[1,2],"off":0,"len":2},{"name":"w","dims":[1],"off":8,"len":1}],
        "nodes":[{"op":"Conv","inputs":["x","w"],"outputs":["c"],"kernel_shape":[3.9,1],"strides":[2,1,7],
                  "dilations":[1,2],"pads":[1,0,2,0,9]},
                 {"op":"Concat","inputs":["c"],"outputs":["k"]},
                 {"op":"Squeeze","inputs":["k"],"outputs":["s"]},
                 {"op":"Relu","inputs":["s"],"outputs":["y"],"extra":1},
                 {"op":"Mystery","inputs":[],"outputs":[]}],
        "inputs":["x","ignored"],"outputs":["y"],"input_dims":[1,1,4,4]})";
    const auto engine = load(makeBlob(text, {1.5f, -2.0f, 7.0f}));
    // The second w is valid in itself, as byte offset 8 is the third float, 7.0, but the name is
    // already taken and the first entry stays.
    ASSERT_EQ(engine.tensors().size(), 1u);
    EXPECT_EQ(engine.tensors().at("w").data, (std::vector<float>{1.5f, -2.0f}));
    EXPECT_EQ(engine.tensors().at("w").dims, (std::vector<std::int64_t>{1, 2}));
    ASSERT_EQ(engine.nodes().size(), 5u);
    const auto& conv = engine.nodes()[0];
    EXPECT_EQ(conv.kernelShape[0], 3);  // floats truncate toward zero
    // Elements past the expected count are ignored: the 7 in strides and the 9 in pads have no
    // effect.
    EXPECT_EQ(conv.strides[0], 2);
    EXPECT_EQ(conv.dilations[1], 2);
    EXPECT_EQ(conv.pads[2], 2);
    // The attributes checked from here on were left out of the header: group and axis default to
    // 1, and axes to an empty list.
    EXPECT_EQ(conv.group, 1);
    EXPECT_EQ(engine.nodes()[1].axis, 1);
    EXPECT_TRUE(engine.nodes()[2].axes.empty());
    EXPECT_EQ(engine.nodes()[4].op, "Mystery");  // loads; fails only when run
    // Only the first name of the list is used; "ignored" is dropped without an error.
    EXPECT_EQ(engine.inputName(), "x");
    EXPECT_EQ(engine.outputName(), "y");
    EXPECT_EQ(engine.inputDims(), (std::vector<std::int64_t>{1, 1, 4, 4}));
    // Absent extents stay empty and are not an error at this level.
    EXPECT_TRUE(engine.outputDims().empty());
}

TEST(SnetBlob, MagicIsOptional) {
    const std::string text = header(R"("tensors":[{"name":"w","dims":[2],"off":0,"len":2}])");
    const auto with = load(makeBlob(text, {1.0f, 2.0f}, true));
    // Without the magic the length field comes first. The two forms can be told apart because the
    // letters SNET read as a length would mean a header of about 1.4 GB.
    const auto without = load(makeBlob(text, {1.0f, 2.0f}, false));
    EXPECT_EQ(with.tensors().at("w").data, without.tensors().at("w").data);
    EXPECT_EQ(with.inputName(), without.inputName());
}

TEST(SnetBlob, CallerMayWipeItsBytes) {
    auto blob = makeBlob(header(R"("tensors":[{"name":"w","dims":[1],"off":0,"len":1}])"), {3.0f});
    const auto engine = load(blob);
    // The engine must hold its own copy of the floats: the blob has to stay valid only while the
    // constructor runs, and overwriting it later must not reach the tensors.
    std::fill(blob.begin(), blob.end(), 0);
    EXPECT_EQ(engine.tensors().at("w").data[0], 3.0f);
}

}  // namespace
