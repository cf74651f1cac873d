/*
 * Runs the decoder network on a crop, in one or several turns, and decodes the resulting module
 * grid. Each pass in process() turns the original image, preprocesses it, infers, applies the
 * optional presence gate and then tries the hard and, if enabled, the soft decode. The first valid
 * pass ends the loop; otherwise the first pass is the one reported, unless the gate skipped it.
 * Timings add up over the passes, and the diagnostics describe the reported pass through a saved
 * window. The engine is shared and receives the cancel token through setCancelToken().
 */
#include "readers/microunet_reader.h"

#include "dmdecode/decode_route.h"
#include "dmdecode/grid_ops.h"
#include "engines/microunet_engine.h"
#include "imgproc/preprocess.h"
#include "recognition/metrics.h"
#include "readers/reader_options.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tarvel::pipeline {
namespace {

constexpr const char* kName = "microunet";
constexpr const char* kRectLabel = "dm_rect";
constexpr const char* kSquareClass = "dm_square";
constexpr int kRenderScale = 8;
constexpr int kRenderBorder = 2;

constexpr double kDefaultSigma = 7.0;
constexpr float kDefaultThreshold = 0.5f;

// A negative maxCorrected, maxErasures or presenceThr switches that check off. readOptions assigns
// every field, so a changed default has to be changed there to have an effect.
struct Options {
    bool debugFrames = false;
    float threshold = kDefaultThreshold;
    double bgSigma = kDefaultSigma;
    bool softErasure = false;
    int32_t softMaxErase = 0;
    int32_t maxCorrected = -1;
    int32_t maxErasures = -1;
    bool diag = false;
    double presenceThr = -1.0;
    bool multiOrient = false;
};

Options readOptions(const nlohmann::json& o) {
    Options r;
    r.debugFrames = readBoolOption(o, "debug_frames", false);
    r.threshold = readFloatOption(o, "threshold", kDefaultThreshold);
    r.bgSigma = readNumberOption(o, "bg_norm_sigma", kDefaultSigma);
    r.softErasure = readBoolOption(o, "soft_erasure", false);
    r.softMaxErase = readIntOption(o, "soft_max_erase", 0);
    r.maxCorrected = readIntOption(o, "mu_max_corrected", -1);
    r.maxErasures = readIntOption(o, "mu_max_erasures", -1);
    r.diag = readBoolOption(o, "mu_diag", false);
    r.presenceThr = readNumberOption(o, "mu_presence_thr", -1.0);
    r.multiOrient = readBoolOption(o, "mu_multi_orient", false);
    return r;
}

// Angles are clockwise, so 270 is done as a quarter turn the other way. Quarter turns swap width
// and height. Any other angle returns a Mat that shares the input's pixels, so the result must not
// be written to.
cv::Mat turned(const cv::Mat& image, int angle) {
    cv::Mat out;
    switch (angle) {
        case 180: cv::rotate(image, out, cv::ROTATE_180); return out;
        case 90: cv::rotate(image, out, cv::ROTATE_90_CLOCKWISE); return out;
        case 270: cv::rotate(image, out, cv::ROTATE_90_COUNTERCLOCKWISE); return out;
        default: return image;
    }
}

// The pass whose picture, probabilities and bits the diagnostics describe.
struct DiagWindow {
    int angle = -1;
    cv::Mat picture;
    dmdecode::ProbGrid probs;
    dmdecode::BitGrid bits;
};

// JSON text of a string: quotes, backslashes and control characters escaped, so that codes or
// labels holding them still give one valid JSON object.
void appendJsonString(std::string& out, const std::string& s) {
    out += '"';
    for (const char ch : s) {
        // Plain char may be signed: a UTF-8 byte such as 0xC3 would then be negative, pass the
        // test below 0x20 and be escaped wrongly. With the cast it is copied unchanged.
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    out += '"';
}

// Fixed notation with 4 decimals; a value that is not finite has no JSON number and is null.
void appendFixed(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.4f", v);
    out += buf;
}

// Builds one flat JSON object by appending text. Each value method calls key() first, which places
// the comma between members, so no caller has to know whether it is the first. Repeated keys are
// not detected.
class DiagWriter {
public:
    DiagWriter() { text_ = "{"; }
    void key(const char* k) {
        if (!first_) text_ += ',';
        first_ = false;
        appendJsonString(text_, k);
        text_ += ':';
    }
    void integer(const char* k, long long v) {
        key(k);
        text_ += std::to_string(v);
    }
    void real(const char* k, double v) {
        key(k);
        appendFixed(text_, v);
    }
    void boolean(const char* k, bool v) {
        key(k);
        text_ += v ? "true" : "false";
    }
    void string(const char* k, const std::string& v) {
        key(k);
        appendJsonString(text_, v);
    }
    void bytes(const char* k, const std::vector<uint8_t>& v) {
        key(k);
        text_ += '[';
        for (size_t i = 0; i < v.size(); ++i) {
            if (i) text_ += ',';
            // to_string promotes the byte to int, so 65 is written as the number 65 and not as a
            // letter.
            text_ += std::to_string(v[i]);
        }
        text_ += ']';
    }
    // Writes an array of rows; an empty grid gives [], which keeps the object valid when no pass
    // was saved.
    void grid(const char* k, const dmdecode::ProbGrid& g) {
        key(k);
        text_ += '[';
        for (size_t r = 0; r < g.size(); ++r) {
            if (r) text_ += ',';
            text_ += '[';
            for (size_t c = 0; c < g[r].size(); ++c) {
                if (c) text_ += ',';
                appendFixed(text_, g[r][c]);
            }
            text_ += ']';
        }
        text_ += ']';
    }
    // Returns a copy with the closing brace and leaves the stored text open.
    std::string finish() { return text_ + "}"; }

private:
    std::string text_;
    bool first_ = true;
};

}  // namespace

cv::Mat preprocessForDecoder(const cv::Mat& image, const decoder::DecoderProfile& profile, double sigma) {
    cv::Mat gray = imgproc::toGray(image);
    if (gray.cols != profile.inputWidth || gray.rows != profile.inputHeight) {
        cv::Mat resized;
        cv::resize(gray, resized, cv::Size(profile.inputWidth, profile.inputHeight), 0, 0, cv::INTER_LINEAR);
        gray = resized;
    }
    // Follows the resize, so sigma acts at the decoder's input scale, not the crop's. For other
    // profiles sigma has no effect.
    if (profile.name == decoder::kSquareDecoderProfile.name) gray = imgproc::normalizeBackground(gray, sigma);
    return gray;
}

MicroUNetPipeline::MicroUNetPipeline(std::shared_ptr<decoder::MicroUNetEngine> e) : engine(std::move(e)) {
    if (!engine) throw std::invalid_argument("MicroUNetPipeline: engine must not be null");
}

std::string MicroUNetPipeline::name() const { return kName; }

void MicroUNetPipeline::reset() {}

void MicroUNetPipeline::setCancelToken(CancelToken* token) {
    // Stores a bare pointer without ownership, so the token must outlive its use here and in the
    // engine. The engine may have other holders, and they see the new token too.
    cancelToken = token;
    engine->cancelToken = token;
}

std::unique_ptr<Result> MicroUNetPipeline::process(const PipelineInput& input, const nlohmann::json& options) {
    auto result = std::make_unique<Result>();
    // Returns ahead of the options and the engine, so metrics, frame index and timestamp are not
    // filled in.
    if (!input.image || input.image->empty()) {
        result->pipelineName = name();
        return result;
    }
    const cv::Mat& image = *input.image;
    const int64_t start = perfCounter();
    const Options opt = readOptions(options);
    const bool rect = input.label == kRectLabel;
    const std::string engineClass = rect ? kRectLabel : kSquareClass;
    const decoder::DecoderProfile& decoderProfile = rect ? decoder::kRectDecoderProfile : decoder::kSquareDecoderProfile;
    const dmdecode::Profile& profile = rect ? dmdecode::rectProfile() : dmdecode::squareProfile();
    std::vector<int> angles{0};
    // The order matters because the first valid turn wins. A quarter turn would swap the 8 rows
    // and 32 columns of the rectangular symbol, so that one is tried upright and upside down only.
    if (opt.multiOrient) angles = rect ? std::vector<int>{0, 180} : std::vector<int>{0, 180, 90, 270};

    ReaderOutcome reported;
    int angleUsed = -1;
    int passes = 0;
    double preMs = 0, inferMs = 0, decodeMs = 0;
    double presenceFirst = -1.0, presenceMax = -1.0;
    int gated = 0;
    std::vector<std::pair<std::string, cv::Mat>> pictures;
    bool haveWindow = false;
    DiagWindow window;

    if (opt.debugFrames) pictures.emplace_back("input", image.clone());
    // A threshold of 0 still requests the presence value, which fills the metrics while gating no
    // ordinary number.
    const bool askPresence = engine->hasPresence(engineClass) && opt.presenceThr >= 0.0;

    for (size_t i = 0; i < angles.size(); ++i) {
        const cv::Mat view = turned(image, angles[i]);
        int64_t t0 = perfCounter();
        const cv::Mat pre = preprocessForDecoder(view, decoderProfile, opt.bgSigma);
        preMs += perfElapsedMs(t0, perfCounter());

        float presence = 0.f;
        t0 = perfCounter();
        const dmdecode::ProbGrid logits = engine->infer(pre, engineClass, askPresence ? &presence : nullptr);
        inferMs += perfElapsedMs(t0, perfCounter());
        // Set before the gate, so a gated pass counts as a pass too.
        passes = static_cast<int>(i) + 1;

        if (askPresence) {
            // Turns the presence logit into a probability: 0 gives 0.5 and -2 gives about 0.12,
            // which a threshold of 0.5 would gate.
            const double p = 1.0 / (1.0 + std::exp(-static_cast<double>(presence)));
            presenceMax = std::max(presenceMax, p);
            if (i == 0) presenceFirst = p;
            // Written as a negation so that NaN, which fails every comparison, is gated as well.
            if (!(p >= opt.presenceThr)) {
                ++gated;
                // If this is the first pass, the reported outcome stays as constructed, and a
                // later pass replaces it only when valid.
                continue;
            }
        }

        const dmdecode::ProbGrid probs = dmdecode::sigmoidGrid(logits);
        const dmdecode::BitGrid bits = dmdecode::probsToBits(probs, opt.threshold);
        DiagWindow candidate;
        // Saved before decoding, because whether this pass is the one to report is known only
        // afterwards. The copies are made just for diagnostics.
        if (opt.diag) candidate = DiagWindow{angles[i], pre.clone(), probs, bits};
        const bool firstDebug = i == 0 && opt.debugFrames;
        if (firstDebug) {
            pictures.emplace_back("nn_prob", dmdecode::renderProbs(probs, kRenderScale));
            pictures.emplace_back("nn_bits", dmdecode::renderBits(bits, kRenderScale));
        }

        t0 = perfCounter();
        ReaderOutcome outcome = firstDebug ? dmdecodeRoute(bits, profile, kRenderScale, kRenderBorder, true, nullptr)
                                           : dmdecodeRoute(bits, profile, nullptr);
        if (opt.softErasure && !outcome.valid) {
            ReaderOutcome soft = dmdecodeSoftRoute(probs, profile, opt.softMaxErase, nullptr);
            if (soft.valid) {
                // The soft outcome replaces the whole struct, so the hard route's drawing is
                // carried over; otherwise dm_render would lose it.
                cv::Mat drawing = std::move(outcome.image);
                outcome = std::move(soft);
                outcome.image = std::move(drawing);
            }
        }
        // Covers hard and soft results alike. With a limit of 3, 4 corrected codewords clear
        // valid, and the loop goes on to the next angle instead of stopping.
        if (outcome.valid && ((opt.maxCorrected >= 0 && outcome.corrected > opt.maxCorrected) ||
                              (opt.maxErasures >= 0 && outcome.erasures > opt.maxErasures)))
            outcome.valid = false;
        decodeMs += perfElapsedMs(t0, perfCounter());

        // Keeps the first decoded view as the fallback and lets later ones in only when valid. If
        // 0 and 180 fail and 90 succeeds, the result is that of 90, with 3 passes and 90 as the
        // angle used.
        if (outcome.valid || i == 0) {
            // Taken before the move, so the test below does not rely on a moved-from object.
            const bool accepted = outcome.valid;
            reported = std::move(outcome);
            if (opt.diag) {
                window = std::move(candidate);
                haveWindow = true;
            }
            if (accepted) {
                angleUsed = angles[i];
                break;
            }
        }
    }

    if (opt.debugFrames) {
        if (!reported.image.empty()) pictures.emplace_back("dm_render", reported.image);
        pictures.emplace_back("result", dmdecode::drawStatusBadge(image, reported.found, reported.valid));
    }
    // Stops the clock before the diagnostics are built, so their cost is left out, while the debug
    // pictures above are included. Turning the image also counts here but in none of the step
    // times.
    const double totalMs = perfElapsedMs(start, perfCounter());

    result->code = reported.code;
    result->valid = reported.valid;
    result->found = reported.found;
    result->route = reported.route;
    result->rsCorrected = reported.corrected;
    result->rsErasures = reported.erasures;

    if (opt.diag) {
        DiagWriter w;
        // The angle of the saved pass, which differs from orient_rot_used after a failure: a first
        // pass that was decoded but not accepted gives 0 here and -1 there.
        w.integer("rot", haveWindow ? window.angle : -1);
        w.integer("orient_rot_used", angleUsed);
        w.integer("orient_passes", passes);
        w.string("class", input.label);
        w.string("route", reported.route);
        w.string("code", result->code);
        w.boolean("found", result->found);
        w.boolean("valid", result->valid);
        w.integer("corrected_cw", reported.corrected);
        w.integer("erasures_cw", reported.erasures);
        w.integer("quarter_turns", reported.quarterTurns);
        w.real("threshold", opt.threshold);
        w.boolean("soft_erasure", opt.softErasure);
        w.integer("soft_max_erase", opt.softMaxErase);
        w.integer("max_corrected", opt.maxCorrected);
        w.integer("max_erasures", opt.maxErasures);
        w.real("presence_thr", opt.presenceThr);
        w.real("presence_first", presenceFirst);
        w.real("presence_max", presenceMax);
        w.integer("presence_gated", gated);
        w.bytes("codewords_raw", reported.rawCodewords);
        w.bytes("codewords_corrected", reported.codewords);
        w.grid("probs", haveWindow ? window.probs : dmdecode::ProbGrid{});
        result->readerDiag = w.finish();
        // Depends on the diagnostics option alone, so debugImages can hold these two pictures even
        // with debug_frames off.
        if (haveWindow && !window.picture.empty()) {
            pictures.emplace_back("win_input", window.picture.clone());
            pictures.emplace_back("win_bits", dmdecode::renderBits(window.bits, kRenderScale));
        }
    }

    result->frameIndex = input.frameIndex;
    result->timestampMs = input.timestampMs;
    result->pipelineName = name();
    // Has to follow the diagnostics block, which still adds pictures to the list.
    result->debugImages = std::move(pictures);
    auto& m = result->metrics;
    m["preprocess"] = preMs;
    m["infer"] = inferMs;
    m["decode"] = decodeMs;
    m["total"] = totalMs;
    m["orient_passes"] = passes;
    m["orient_rot_used"] = angleUsed;
    m["dm_quarter_turns"] = reported.quarterTurns;
    // Both presence values stay at -1 when the gate was not asked for, which no probability can
    // equal.
    m["mu_presence_first"] = presenceFirst;
    m["mu_presence_max"] = presenceMax;
    m["mu_presence_gated"] = gated;
    return result;
}

}  // namespace tarvel::pipeline
