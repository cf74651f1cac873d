/*
 * Runs SnetEngine on tiny graphs and checks the values, extents, error texts and profiling output
 * it gives. A graph is written as JSON nodes, joined with a tensor table and a few floats into a
 * blob by makeBlob, loaded by the engine's constructor and then run on one input tensor. Most
 * graphs share one weight and one bias, so a convolution computes 2x - 1 and results can be
 * followed by hand. Graph errors are expected from run, not from the constructor. The profiling
 * test also changes the process environment and restores it before its second run.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "engines/engine_test_util.h"
#include "engines/snet_engine.h"

namespace {

using nlohmann::json;
using tarvel::snet::SnetEngine;
using tarvel::snet::SnetTensor;
using tarvel::test::makeBlob;

// A 1x1 convolution with weight w and bias b on one channel, so values are easy to follow.
json conv1x1(const std::string& in, const std::string& out, const std::string& w, const std::string& b) {
    return {{"op", "Conv"}, {"inputs", {in, w, b}}, {"outputs", {out}}, {"kernel_shape", {1, 1}},
            {"strides", {1, 1}}, {"dilations", {1, 1}}, {"pads", {0, 0, 0, 0}}};
}

// The offset counts bytes while the length counts values: b starts at byte 4, right after the
// single float of w.
json scalarTensors() {
    return json::array({{{"name", "w"}, {"dims", {1, 1, 1, 1}}, {"off", 0}, {"len", 1}},
                        {{"name", "b"}, {"dims", {1}}, {"off", 4}, {"len", 1}}});
}

// The blob is destroyed on return while the engine lives on, so the engine cannot rely on that
// memory after construction. A caller's own tensor table must still fit the two floats stored
// here. An empty node list becomes an empty JSON array.
SnetEngine engineOf(const std::vector<json>& nodes, const std::string& output, const json& tensors = scalarTensors()) {
    const json header = {{"tensors", tensors}, {"nodes", json(nodes)}, {"inputs", {"x"}}, {"outputs", {output}}};
    const auto blob = makeBlob(header, {2.0f, -1.0f});  // y = 2x - 1
    return SnetEngine(blob.data(), blob.size());
}

SnetTensor input4(std::vector<float> values) { return {{1, 1, 1, static_cast<std::int64_t>(values.size())}, values}; }

// Returns the text of whatever run throws. When nothing is thrown the fallback text matches no
// expected message, so the calling test fails. The engine is built before this call, so an error
// from its constructor would not be caught here.
std::string runError(const SnetEngine& e, const SnetTensor& x) {
    try {
        e.run(x);
    } catch (const std::exception& ex) {
        return ex.what();
    }
    return "(no error)";
}

// Inputs 0, 1 and 2 give -1, 1 and 3 after the convolution, and the Relu lifts the first to 0. The
// same values would come out without fusion, so the second engine asks for the convolution's own
// output to tell the two apart.
TEST(SnetEngine, ConvFollowedByItsOnlyReluIsFused) {
    const auto e = engineOf({conv1x1("x", "c", "w", "b"), {{"op", "Relu"}, {"inputs", {"c"}}, {"outputs", {"r"}}}}, "r");
    EXPECT_EQ(e.run(input4({0.0f, 1.0f, 2.0f})).data, (std::vector<float>{0.0f, 1.0f, 3.0f}));
    // The conv's own output never exists when fused.
    const auto probe = engineOf({conv1x1("x", "c", "w", "b"), {{"op", "Relu"}, {"inputs", {"c"}}, {"outputs", {"r"}}}}, "c");
    EXPECT_EQ(runError(probe, input4({1.0f})), "snet: missing tensor c");
}

// The Concat needs c before the Relu, so fusing would lose the -1. With r first and c second the
// channels are {0, 3} and {-1, 3}.
TEST(SnetEngine, ConvReadByAnotherNodeIsNotFused) {
    const std::vector<json> nodes = {conv1x1("x", "c", "w", "b"), {{"op", "Relu"}, {"inputs", {"c"}}, {"outputs", {"r"}}},
                        {{"op", "Concat"}, {"inputs", {"r", "c"}}, {"outputs", {"y"}}}};
    const auto e = engineOf(nodes, "y");
    const auto y = e.run(input4({0.0f, 2.0f}));
    EXPECT_EQ(y.dims, (std::vector<std::int64_t>{1, 2, 1, 2}));
    EXPECT_EQ(y.data, (std::vector<float>{0.0f, 3.0f, -1.0f, 3.0f}));
}

// The Relu comes right after the Conv but reads x. Being adjacent is not enough to fuse: clamping
// here would turn the expected -1 into 0.
TEST(SnetEngine, ReluReadingAnotherTensorIsNotFused) {
    const std::vector<json> nodes = {conv1x1("x", "c", "w", "b"), {{"op", "Relu"}, {"inputs", {"x"}}, {"outputs", {"r"}}}};
    const auto e = engineOf(nodes, "c");
    EXPECT_EQ(e.run(input4({0.0f})).data, (std::vector<float>{-1.0f}));
}

// The blob is built directly because engineOf stores only two floats and k needs twelve. In a
// single image the channels lie one after another, so joining means appending: x fills 0 to 7 and
// k fills 8 to 19. The node names no axis, so this also fixes the channel axis as the default.
TEST(SnetEngine, ConcatJoinsChannels) {
    const json nodes = {{{"op", "Concat"}, {"inputs", {"x", "k"}}, {"outputs", {"y"}}}};
    std::vector<float> k(3 * 4);
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = 100.0f + i;
    const json tensors = json::array({{{"name", "k"}, {"dims", {1, 3, 2, 2}}, {"off", 0}, {"len", 12}}});
    const json header = {{"tensors", tensors}, {"nodes", nodes}, {"inputs", {"x"}}, {"outputs", {"y"}}};
    const auto blob = makeBlob(header, k);
    const SnetEngine e(blob.data(), blob.size());
    const SnetTensor x{{1, 2, 2, 2}, {0, 1, 2, 3, 4, 5, 6, 7}};
    const auto y = e.run(x);
    EXPECT_EQ(y.dims, (std::vector<std::int64_t>{1, 5, 2, 2}));
    EXPECT_EQ(y.data[7], 7.0f);
    EXPECT_EQ(y.data[8], 100.0f);
    EXPECT_EQ(y.data[19], 111.0f);
}

TEST(SnetEngine, ConcatOutsideTheChannelAxisIsRefused) {
    const SnetTensor x{{1, 1, 2, 2}, {0, 1, 2, 3}};
    EXPECT_NE(runError(engineOf({{{"op", "Concat"}, {"inputs", {"x", "x"}}, {"outputs", {"y"}}, {"axis", 2}}}, "y"), x)
                  .find("snet: Concat runs only on the channel axis"),
              std::string::npos);
    // axis -3 is the channel axis of a 4-D tensor.
    EXPECT_EQ(engineOf({{{"op", "Concat"}, {"inputs", {"x", "x"}}, {"outputs", {"y"}}, {"axis", -3}}}, "y").run(x).dims,
              (std::vector<std::int64_t>{1, 2, 2, 2}));
    // k has height 1 where x has height 2. Its two values are the two floats that engineOf puts in
    // the blob.
    const json tensors = json::array({{{"name", "k"}, {"dims", {1, 1, 1, 2}}, {"off", 0}, {"len", 2}}});
    EXPECT_EQ(runError(engineOf({{{"op", "Concat"}, {"inputs", {"x", "k"}}, {"outputs", {"y"}}}}, "y", tensors), x),
              "snet: Concat inputs differ in batch, height or width");
}

TEST(SnetEngine, SqueezeDropsOnlyNamedUnitExtents) {
    struct Case {
        json axes;
        std::vector<std::int64_t> dims;
    };
    // Without axes both unit extents go. Axis -2 counts from the end, 4 - 2 = 2, and drops only
    // the height. Axis 1 has extent 8, so it is left in place without an error.
    for (const Case& c : {Case{nullptr, {8, 32}}, Case{{-2}, {1, 8, 32}}, Case{{1}, {1, 8, 1, 32}}}) {
        json node = {{"op", "Squeeze"}, {"inputs", {"x"}}, {"outputs", {"y"}}};
        // A null in the table means the node carries no axes attribute at all.
        if (!c.axes.is_null()) node["axes"] = c.axes;
        const SnetTensor x{{1, 8, 1, 32}, std::vector<float>(256, 1.0f)};
        const auto y = engineOf({node}, "y").run(x);
        EXPECT_EQ(y.dims, c.dims) << c.axes.dump();
        EXPECT_EQ(y.data.size(), 256u);
    }
}

// The Relu ahead of the Sigmoid is supported, so the message has to name the node that is not,
// rather than the first one.
TEST(SnetEngine, ErrorsNameTheProblem) {
    const auto unsupported = engineOf({{{"op", "Relu"}, {"inputs", {"x"}}, {"outputs", {"r"}}},
                                       {{"op", "Sigmoid"}, {"inputs", {"r"}}, {"outputs", {"y"}}}},
                                      "y");
    EXPECT_EQ(runError(unsupported, input4({1.0f})), "snet: unsupported op Sigmoid");
    EXPECT_EQ(runError(engineOf({conv1x1("x", "y", "nope", "b")}, "y"), input4({1.0f})), "snet: missing tensor nope");
    // A data tensor whose values do not match its dims is refused before any read.
    EXPECT_EQ(runError(engineOf({}, "x"), SnetTensor{{1, 1, 2, 2}, {1.0f}}),
              "snet: input holds fewer or more values than its dims");
    // Weights whose channels do not match the data.
    EXPECT_NE(runError(engineOf({conv1x1("x", "y", "w", "b")}, "y"), SnetTensor{{1, 2, 1, 1}, {1.0f, 2.0f}})
                  .find("snet: Conv weights expect 1 channels per group, data gives 2"),
              std::string::npos);
}

TEST(SnetEngine, NoNodesReturnsTheInputAndComputedValuesHideConstants) {
    EXPECT_EQ(engineOf({}, "x").run(input4({4.0f, 5.0f})).data, (std::vector<float>{4.0f, 5.0f}));
    // A node writing the input's name replaces the input for later nodes.
    const std::vector<json> nodes = {conv1x1("x", "x", "w", "b"), conv1x1("x", "y", "w", "b")};
    EXPECT_EQ(engineOf(nodes, "y").run(input4({1.0f})).data, (std::vector<float>{1.0f}));  // 2(2*1-1)-1
}

TEST(SnetEngine, ProfilingPrintsOneLinePerExecutedNode) {
    const auto e = engineOf({conv1x1("x", "c", "w", "b"), {{"op", "Relu"}, {"inputs", {"c"}}, {"outputs", {"r"}}},
                             {{"op", "Relu"}, {"inputs", {"r"}}, {"outputs", {"y"}}}},
                            "y");
    ::setenv("SNET_PROFILE", "0", 1);
    // The engine was built before the variable was set, so the setting has to be read when run is
    // called. Its value is "0", yet profiling is on: being set is what counts.
    testing::internal::CaptureStderr();
    e.run(input4({1.0f}));
    const std::string text = testing::internal::GetCapturedStderr();
    ::unsetenv("SNET_PROFILE");
    EXPECT_NE(text.find("[snet-prof] node  1 Conv"), std::string::npos) << text;  // fused pair: the Relu's index
    EXPECT_NE(text.find("[snet-prof] node  2 Relu"), std::string::npos) << text;
    // The variable is unset by now, and the same engine must write nothing at all to stderr.
    testing::internal::CaptureStderr();
    e.run(input4({1.0f}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
