#pragma once
// Shared helpers of the reader tests: stand-in decoder engines and warped symbol crops.

#include "engines/microunet16_engine.h"
#include "engines/microunet_engine.h"
#include "imgproc/quad.h"
#include "kit/dm_symbols.h"
#include "recognition/pipeline.h"

#include <opencv2/core.hpp>

#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvel::readertest {

inline std::vector<uint8_t> fixture(const std::string& name) {
    const std::string path = std::string(TARVEL_FIXTURES_DIR) + "/readers/" + name;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("missing fixture " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Decoders whose logits are the true modules of a clean warp (see tests/fixtures/readers).
inline std::shared_ptr<decoder::MicroUNetEngine> microUNetEngine() {
    return std::make_shared<decoder::MicroUNetEngine>(fixture("mu_square_presence.onnx"), fixture("mu_rect.onnx"));
}

inline std::shared_ptr<decoder::MicroUNet16Engine> microUNet16Engine() {
    return std::make_shared<decoder::MicroUNet16Engine>(fixture("mu16.onnx"));
}

// The symbol rendered by the test kit and warped to w x h pixels covering module space from
// (-margin, -margin) to (cols + margin, rows + margin).
inline cv::Mat warpedSymbol(const testkit::DmSymbol& sym, int w, int h, double margin = 0.0,
                            const testkit::RenderOptions& render = {}) {
    const testkit::RenderedSymbol r = testkit::renderDm(sym, render);
    const double sx = (sym.cols + 2 * margin) / w, sy = (sym.rows + 2 * margin) / h;
    auto at = [&](double x, double y) {
        return testkit::toImage(r, cv::Point2f(static_cast<float>((x + 0.5) * sx - margin),
                                               static_cast<float>((y + 0.5) * sy - margin)));
    };
    imgproc::QuadF quad;
    quad.pts[0] = at(0, 0);
    quad.pts[1] = at(w - 1, 0);
    quad.pts[2] = at(w - 1, h - 1);
    quad.pts[3] = at(0, h - 1);
    return imgproc::warpQuadF(r.image, quad, w, h).image;
}

inline pipeline::PipelineInput inputOf(const cv::Mat& image, const std::string& label) {
    pipeline::PipelineInput in;
    in.image = std::make_shared<cv::Mat>(image);
    in.label = label;
    in.frameIndex = 17;
    in.timestampMs = 123456;
    return in;
}

inline cv::Mat turned(const cv::Mat& m, int code) {
    cv::Mat out;
    cv::rotate(m, out, code);
    return out;
}

}  // namespace tarvel::readertest
