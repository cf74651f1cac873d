#pragma once
// A fixed validation set of generated microscope frames: laser-marked 14x14 and 8x32 symbols from
// libdmtx on a textured metal surface, plus empty frames, written as PNG files with a labels CSV.
//
//   FrameSetOptions o; o.count = 1000; o.seed = 20261216;
//   writeFrameSet("/tmp/frames", o);   // /tmp/frames/frame_0000.png ..., /tmp/frames/labels.csv
//
// The CSV starts with the two columns every frame folder needs, `file,uin` (uin empty for a frame
// without a symbol), followed by what the frame was made of (size, polarity, pitch, angle), which
// the benchmark uses for its breakdown when present, and the symbol's true outer corners, which its
// diagnostic dump measures the pipeline's geometry against.

#include "kit/dm_symbols.h"

#include <opencv2/core.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace tarvel::bench {

// The seed of the shipped validation set; training uses other seeds.
constexpr uint32_t kValidationSeed = 20261216;
// Raised whenever the frames of a seed change, so that a set kept from before is made again.
constexpr int kFrameSetVersion = 2;

// A set of one hard case. Every frame keeps the common set's other statistics (surface, bands,
// outline, degradations, every tenth frame empty) and changes only what the case names:
//   DotPeen      round dots with gaps (diameter 0.55-0.9 of the pitch), a third with brighter centres
//   Glare        a saturating glare blob centred half a symbol radius to one radius from the symbol's
//                centre; on half the frames the marks take more of it than the metal, so the
//                polarity inverts under it
//   LightOnDark  light (frosted) marks on dark metal on every symbol frame
//   SmallFaint   3-5 px modules at low contrast with more defocus
//   Decoys       empty frames only, each with a dot grid, hatching or heavily textured metal
enum class FrameCase { Common, DotPeen, Glare, LightOnDark, SmallFaint, Decoys };

// "common", "dotpeen", "glare", "light", "small", "decoys"; throws std::invalid_argument otherwise.
FrameCase frameCaseFromName(const std::string& name);
const char* frameCaseName(FrameCase c);
// The seed of each case's fixed validation set (the common set's is kValidationSeed); training
// uses none of them.
uint32_t frameCaseSeed(FrameCase c);

struct FrameSetOptions {
    FrameCase frameCase = FrameCase::Common;
    int count = 1000;                // frames in all, empty ones included
    uint32_t seed = kValidationSeed;
    int width = 1280;
    int height = 720;
    int jobs = 1;                    // threads writing frames; the frames do not depend on it
};

// One generated frame and what it shows.
struct GeneratedFrame {
    cv::Mat image;          // CV_8UC3, BGR
    std::string uin;        // empty for a frame without a symbol
    std::string size;       // "14x14", "8x32" or "" (empty frame)
    std::string polarity;   // "dark" (dark marks on light metal), "light" (light marks on dark metal) or ""
    double pitchPx = 0.0;   // module pitch in frame pixels
    double angleDeg = 0.0;  // rotation, clockwise in the image
    std::string metal;      // "gold", "rose" or "silver": the tint
    double brushingGrey = 0.0;  // deviation of the brushed streaks, grey levels (3-12; polished below 4.5)
    int reflectionBands = 0;    // bands of mirrored surroundings across the surface
    // Outer corners of the symbol in frame pixels (pixel centres at integer coordinates): the corner
    // where the two solid finder sides meet, the far end of the finder side that runs up the upright
    // symbol's left edge, the corner opposite the L, the far end of the finder side along its bottom
    // edge. For an 8x32 symbol corners 0-1 span the short side. All zero on an empty frame.
    std::array<cv::Point2f, 4> corners{};
};

// Frame `index` of the set made with `options`; the same arguments always give the same frame.
GeneratedFrame generateFrame(const FrameSetOptions& options, int index);

// Damage done to the symbol of a frame, for measuring what the readers make of symbols that cannot
// be read. Neither hook draws from the frame's own streams, so the rest of the frame stays the same.
struct SymbolDamage {
    // Changes the encoded symbol before it is drawn (modules flipped as if marked wrongly).
    std::function<void(testkit::DmSymbol&)> editSymbol;
    // Called once the marks are on the metal: `grey` is the frame before outline, lamp glare, blur,
    // tint and noise (CV_32F, grey levels); module (r, c) of `symbol` is centred at
    // rendered.moduleCentres[r * cols + c] + offset; `lightMarks` tells the polarity.
    std::function<void(cv::Mat& grey, const testkit::DmSymbol& symbol, const testkit::RenderedSymbol& rendered,
                       cv::Point2f offset, bool lightMarks)>
        afterMarks;
};

// A frame's picture before the sensor: what the same camera shows of a still scene on every frame
// except for the noise (and the JPEG round trip, which depends on it).
struct Exposure {
    cv::Mat scene;          // CV_32FC3, BGR, before noise and clipping
    double noiseSigma = 0;  // grey levels, per channel
    int jpegQuality = 0;    // 0: no JPEG round trip
};

// As above, with the symbol damaged by `damage`, and the picture before the sensor in `exposure`
// when given. The frame itself is exposed as generateFrame exposes it.
GeneratedFrame generateFrame(const FrameSetOptions& options, int index, const SymbolDamage& damage, Exposure* exposure);

// One exposure of the scene with fresh sensor noise drawn from `noiseSeed` (CV_8UC3).
cv::Mat exposeScene(const Exposure& exposure, uint64_t noiseSeed);

// Writes every frame of the set and "labels.csv" into `folder` (created when missing). Returns the
// path of the CSV. Throws std::runtime_error when a file cannot be written.
std::string writeFrameSet(const std::string& folder, const FrameSetOptions& options);

}  // namespace tarvel::bench
