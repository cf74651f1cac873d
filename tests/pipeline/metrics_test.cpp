/*
 * Checks how named measurements are collected and handed to a Result, and what an untouched Result
 * looks like. Values enter a Metrics object directly, by counting, by copying from a reader's
 * Result or through a scoped timer, and publish then writes them into the Result.
 */
#include "recognition/metrics.h"
#include "recognition/pipeline.h"

#include <gtest/gtest.h>

namespace tarvel::pipeline {
namespace {

class NamedPipeline : public Pipeline {
public:
    std::string name() const override { return "DetectorPipeline"; }
    std::unique_ptr<Result> process(const PipelineInput&, const nlohmann::json&) override { return makeResult(*this); }
    void reset() override {}
    void setCancelToken(CancelToken*) override {}
};

TEST(Metrics, DisabledCollectsNothing) {
    // enabled keeps its default here, so the test also pins that collecting is off until switched
    // on.
    Metrics m;
    m.set("dp.a", 1.0);
    m.inc("dp.n");
    { StageTimer t(&m, "dp.t_ms"); }
    Result r;
    m.publish(r);
    EXPECT_TRUE(m.values.empty());
    EXPECT_TRUE(r.metrics.empty());
}

TEST(Metrics, CopyFromPublishAndTimers) {
    Metrics m;
    m.enabled = true;
    Result reader;
    reader.metrics["infer"] = 3.5;
    m.copyFrom(reader, "infer", "dp.mu_infer_ms");
    // A key the reader lacks must leave no entry at all, not a zero.
    m.copyFrom(reader, "absent", "dp.absent");
    m.inc("dp.n");
    m.inc("dp.n");
    {
        StageTimer a(&m, "dp.stage_ms");
    }
    const double once = m.values["dp.stage_ms"];
    {
        StageTimer b(&m, "dp.stage_ms");
        b.stop();
        b.stop();  // a second stop adds nothing
    }
    // Equality is allowed because a scope this short can measure as zero time.
    EXPECT_GE(m.values["dp.stage_ms"], once);
    EXPECT_EQ(m.values.count("dp.absent"), 0u);

    Result out;
    // Publishing replaces an existing value: 99 becomes 2 from the two inc calls, not 101.
    out.metrics["dp.n"] = 99.0;
    m.publish(out);
    EXPECT_DOUBLE_EQ(out.metrics["dp.mu_infer_ms"], 3.5);
    EXPECT_DOUBLE_EQ(out.metrics["dp.n"], 2.0);
    EXPECT_TRUE(out.metrics.count("dp.stage_ms"));
}

TEST(Pipeline, MakeResultIsEmptyAndNamed) {
    NamedPipeline p;
    PipelineInput in;
    EXPECT_EQ(in.label, "unknown");
    EXPECT_EQ(in.image, nullptr);
    const auto r = p.process(in, nlohmann::json::object());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->pipelineName, "DetectorPipeline");
    EXPECT_TRUE(r->code.empty());
    EXPECT_FALSE(r->valid);
    EXPECT_FALSE(r->found);
    EXPECT_EQ(r->detection, nullptr);
    EXPECT_EQ(r->localizerDebug, nullptr);
}

}  // namespace
}  // namespace tarvel::pipeline
