#include "frame_set.h"

#include "kit/dm_symbols.h"
#include "kit/draws.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tarvel::bench {
namespace {

// Every tenth frame is empty.
constexpr int kEmptyEvery = 10;

// Module pitch in frame pixels. Below 3 px a module is under one pixel of the detector's 256 px view
// of the 0.7 centre region of a 1280x720 frame; at 14 px an 8x32 symbol turned by 45 degrees still
// fits the region's 504 rows with a module of margin.
constexpr double kMinPitchPx = 3.0;
constexpr double kMaxPitchPx = 14.0;
constexpr int kPitchBins = 11;  // frames cycle through the pitch range in 1 px steps
constexpr double kRegionFrac = 0.7;

// Surface and mark grey levels (before the metal tint).
constexpr double kLightMetalMin = 150.0, kLightMetalMax = 215.0;
constexpr double kDarkMetalMin = 45.0, kDarkMetalMax = 95.0;
constexpr double kDarkMarkFracMin = 0.2, kDarkMarkFracMax = 0.7;  // dark mark = surrounding metal x this
constexpr double kLightMarkGainMin = 50.0, kLightMarkGainMax = 150.0;

// Perspective: each outer corner moves by up to this fraction of a module.
constexpr double kMaxCornerJitterModules = 0.5;

// Optical and sensor degradations.
constexpr double kMinBlurSigma = 0.3, kMaxBlurSigma = 1.6, kBlurPerPitch = 0.15;
constexpr double kMotionBlurChance = 0.2;
constexpr double kMinNoiseSigma = 1.5, kMaxNoiseSigma = 6.0;
constexpr double kJpegChance = 0.5;
constexpr int kMinJpegQuality = 75, kMaxJpegQuality = 95;

// Polished curved metal mirrors its surroundings: broad bright and dark bands with soft edges.
constexpr double kReflectionChance = 0.85;
constexpr int kMaxReflectionBands = 4;
constexpr double kMinBandContrast = 40.0, kMaxBandContrast = 110.0;
// The item's outline: beyond it the dark stage shows.
constexpr double kOutlineChance = 0.35;

// Metal tints, blue-green-red multipliers: yellow gold, rose gold, silver.
constexpr std::array<std::array<double, 3>, 3> kTints{{{0.62, 0.86, 1.0}, {0.70, 0.78, 1.0}, {0.97, 0.98, 1.0}}};
constexpr std::array<const char*, 3> kTintNames{"gold", "rose", "silver"};

using testkit::gaussianNoise;
using Rng = testkit::Draws;

// Polished metal: a base level, a tilted gradient, a vignette, slow undulation, brushed streaks in
// one direction, a few scratches and pits.
cv::Mat metalSurface(const cv::Size& size, double level, Rng& rng, double& brushingGrey) {
    cv::Mat surf(size, CV_32F, cv::Scalar(level));
    const double w = size.width, h = size.height;

    const double ga = rng.uniform(0.0, 2.0 * CV_PI), gamp = rng.uniform(-30.0, 30.0);
    const double vx = rng.uniform(0.2, 0.8) * w, vy = rng.uniform(0.2, 0.8) * h, vig = rng.uniform(0.0, 0.35);
    const double diag = std::hypot(w, h) / 2.0;
    for (int y = 0; y < size.height; ++y) {
        float* row = surf.ptr<float>(y);
        for (int x = 0; x < size.width; ++x) {
            const double t = ((x - w / 2) * std::cos(ga) + (y - h / 2) * std::sin(ga)) / diag;
            const double r = std::hypot(x - vx, y - vy) / diag;
            row[x] = static_cast<float>((level + gamp * t) * (1.0 - vig * r * r));
        }
    }

    cv::Mat slow = gaussianNoise({8, 5}, rng.uniform(5.0, 20.0), rng.next());
    cv::resize(slow, slow, size, 0, 0, cv::INTER_CUBIC);
    surf += slow;

    // Brushing: noise stretched along x at half resolution, then turned to a random direction.
    const cv::Size half(size.width / 2, size.height / 2);
    cv::Mat brush = gaussianNoise(half, 1.0, rng.next());
    cv::GaussianBlur(brush, brush, cv::Size(0, 0), rng.uniform(4.0, 12.0), 0.4);
    cv::Scalar mean, sd;
    cv::meanStdDev(brush, mean, sd);
    brushingGrey = rng.uniform(3.0, 12.0);
    brush *= brushingGrey / std::max(sd[0], 1e-6);
    const cv::Mat rot = cv::getRotationMatrix2D(cv::Point2f(half.width / 2.f, half.height / 2.f), rng.uniform(0.0, 180.0), 1.0);
    cv::warpAffine(brush, brush, rot, half, cv::INTER_LINEAR, cv::BORDER_REFLECT);
    cv::resize(brush, brush, size, 0, 0, cv::INTER_LINEAR);
    surf += brush;

    const int scratches = rng.below(7);
    for (int i = 0; i < scratches; ++i) {
        const cv::Point a(rng.below(size.width), rng.below(size.height));
        const double len = rng.uniform(40.0, 600.0), ang = rng.uniform(0.0, 2.0 * CV_PI);
        const cv::Point b(a.x + static_cast<int>(len * std::cos(ang)), a.y + static_cast<int>(len * std::sin(ang)));
        const double d = rng.chance(0.5) ? rng.uniform(10.0, 40.0) : -rng.uniform(10.0, 40.0);
        cv::line(surf, a, b, cv::Scalar(level + d), 1 + rng.below(2), cv::LINE_AA);
    }
    const int pits = rng.below(11);
    for (int i = 0; i < pits; ++i) {
        const cv::Point c(rng.below(size.width), rng.below(size.height));
        cv::circle(surf, c, 1 + rng.below(4), cv::Scalar(level * rng.uniform(0.3, 0.8)), cv::FILLED, cv::LINE_AA);
    }
    return surf;
}

// Bands of mirrored surroundings across the surface, slightly curved like the item.
int addReflections(cv::Mat& surf, double level, Rng& rng) {
    if (!rng.chance(kReflectionChance)) return 0;
    const int bands = 1 + rng.below(kMaxReflectionBands);
    const double w = surf.cols, h = surf.rows;
    for (int b = 0; b < bands; ++b) {
        const double ang = rng.uniform(0.0, CV_PI), ca = std::cos(ang), sa = std::sin(ang);
        const double bend = rng.uniform(-1.0, 1.0) / 1500.0;
        const double t0 = rng.uniform(-0.6, 0.6) * std::hypot(w, h) / 2.0, width = rng.uniform(40.0, 400.0);
        const double soft = rng.uniform(3.0, 30.0);
        // Light metal mirrors mostly dark surroundings, dark metal mostly the lamp.
        const double sign = rng.chance(0.75) == (level > 128.0) ? -1.0 : 1.0;
        const double contrast = sign * rng.uniform(kMinBandContrast, kMaxBandContrast);
        for (int y = 0; y < surf.rows; ++y) {
            float* row = surf.ptr<float>(y);
            for (int x = 0; x < surf.cols; ++x) {
                const double u = (x - w / 2) * ca + (y - h / 2) * sa, v = -(x - w / 2) * sa + (y - h / 2) * ca;
                const double t = u + bend * v * v - t0;
                const double inBand = 1.0 / (1.0 + std::exp(-t / soft)) - 1.0 / (1.0 + std::exp(-(t - width) / soft));
                row[x] += static_cast<float>(contrast * inBand);
            }
        }
    }
    return bands;
}
// The dark stage beyond the item's outline, a large circle that keeps clear of `keep`.
void addOutline(cv::Mat& surf, const cv::Rect& keep, Rng& rng) {
    if (!rng.chance(kOutlineChance)) return;
    const cv::Point2d c(surf.cols / 2.0 + rng.uniform(-150.0, 150.0), surf.rows / 2.0 + rng.uniform(-100.0, 100.0));
    double reach = 0.0;
    for (const cv::Point2d p : {cv::Point2d(keep.tl()), cv::Point2d(keep.br()), cv::Point2d(keep.x, keep.y + keep.height),
                                cv::Point2d(keep.x + keep.width, keep.y)})
        reach = std::max(reach, std::hypot(p.x - c.x, p.y - c.y));
    const double radius = reach + rng.uniform(20.0, 300.0), soft = rng.uniform(2.0, 12.0);
    const double stage = rng.uniform(10.0, 40.0);
    for (int y = 0; y < surf.rows; ++y) {
        float* row = surf.ptr<float>(y);
        for (int x = 0; x < surf.cols; ++x) {
            const double outside = 1.0 / (1.0 + std::exp(-(std::hypot(x - c.x, y - c.y) - radius) / soft));
            row[x] = static_cast<float>(row[x] + outside * (stage - row[x]));
        }
    }
}

// Specular highlights: soft elliptical blobs that brighten the polished metal more than the marks.
cv::Mat glare(const cv::Size& size, Rng& rng) {
    cv::Mat g(size, CV_32F, cv::Scalar(0));
    const int blobs = rng.below(4);
    for (int i = 0; i < blobs; ++i) {
        cv::Mat one(size, CV_32F, cv::Scalar(0));
        const cv::Point2f c(static_cast<float>(rng.uniform(0, size.width)), static_cast<float>(rng.uniform(0, size.height)));
        const cv::Size2f axes(static_cast<float>(rng.uniform(20.0, 200.0)), static_cast<float>(rng.uniform(5.0, 60.0)));
        cv::ellipse(one, cv::RotatedRect(c, axes, static_cast<float>(rng.uniform(0.0, 180.0))), cv::Scalar(rng.uniform(30.0, 140.0)), cv::FILLED);
        cv::GaussianBlur(one, one, cv::Size(0, 0), std::max(2.0, axes.height / 3.0));
        g += one;
    }
    return g;
}

// Round dot-peen marks: one dot per dark module at the module centres of the rendering, with gaps
// between neighbours; some with a brighter centre where the stylus polished the bottom of the pit.
cv::Mat dotCoverage(const testkit::DmSymbol& sym, const testkit::RenderedSymbol& r, double pitch, Rng& rng) {
    constexpr int kShift = 4;  // sub-pixel bits of the drawing
    constexpr double kScale = 1 << kShift;
    const double diameter = rng.uniform(0.55, 0.9);
    const bool brightCentres = rng.chance(1.0 / 3.0);
    const double centreKeep = rng.uniform(0.3, 0.6), centreFrac = rng.uniform(0.35, 0.55);
    cv::Mat cov(r.image.size(), CV_32F, cv::Scalar(0));
    for (int row = 0; row < sym.rows; ++row)
        for (int col = 0; col < sym.cols; ++col) {
            if (!sym.at(row, col)) continue;
            const cv::Point2f c = r.moduleCentres[static_cast<size_t>(row * sym.cols + col)];
            // Each dot a little off its place and size, as a stylus strikes.
            const cv::Point2f j(static_cast<float>(rng.uniform(-0.06, 0.06) * pitch), static_cast<float>(rng.uniform(-0.06, 0.06) * pitch));
            const double rad = 0.5 * pitch * diameter * rng.uniform(0.92, 1.08);
            const cv::Point centre(static_cast<int>(std::lround((c.x + j.x) * kScale)), static_cast<int>(std::lround((c.y + j.y) * kScale)));
            cv::circle(cov, centre, static_cast<int>(std::lround(rad * kScale)), cv::Scalar(1.0), cv::FILLED, cv::LINE_AA, kShift);
            if (brightCentres)
                cv::circle(cov, centre, static_cast<int>(std::lround(rad * centreFrac * kScale)), cv::Scalar(centreKeep), cv::FILLED,
                           cv::LINE_AA, kShift);
        }
    return cov;
}

// Things on an empty surface that look like a symbol to a careless reader: a square or hexagonal
// grid of dots (knurling, a dot-matrix logo), cross or single hatching, or sand-blasted texture.
void addDecoy(cv::Mat& frame, double metal, Rng& rng) {
    const cv::Size size = frame.size();
    const double sign = metal > 128.0 ? -1.0 : 1.0;
    const double contrast = sign * rng.uniform(30.0, 90.0);
    const cv::Point2d c(size.width * rng.uniform(0.3, 0.7), size.height * rng.uniform(0.3, 0.7));
    const double extent = rng.uniform(40.0, 220.0), pitch = rng.uniform(3.0, 14.0);
    const double ang = rng.uniform(0.0, CV_PI), ca = std::cos(ang), sa = std::sin(ang);
    cv::Mat layer(size, CV_32F, cv::Scalar(0));
    const int kind = rng.below(3);
    if (kind == 0) {
        const bool hex = rng.chance(0.5);
        const double dot = rng.uniform(0.4, 0.8) * pitch / 2.0;
        const int n = static_cast<int>(extent / pitch);
        for (int i = -n; i <= n; ++i)
            for (int k = -n; k <= n; ++k) {
                const double u = (k + (hex && (i & 1) ? 0.5 : 0.0)) * pitch, v = i * pitch * (hex ? 0.866 : 1.0);
                if (std::hypot(u, v) > extent) continue;
                const cv::Point p(static_cast<int>(std::lround((c.x + u * ca - v * sa) * 16)),
                                  static_cast<int>(std::lround((c.y + u * sa + v * ca) * 16)));
                cv::circle(layer, p, std::max(1, static_cast<int>(std::lround(dot * 16))), cv::Scalar(1.0), cv::FILLED, cv::LINE_AA, 4);
            }
    } else if (kind == 1) {
        const bool cross = rng.chance(0.6);
        const int width = pitch > 6.0 ? 2 : 1;
        for (int pass = 0; pass < (cross ? 2 : 1); ++pass) {
            const double a = ang + pass * rng.uniform(CV_PI / 4.0, CV_PI / 2.0), la = std::cos(a), lb = std::sin(a);
            for (double t = -extent; t <= extent; t += pitch) {
                const double half = std::sqrt(std::max(0.0, extent * extent - t * t));
                const cv::Point2d m(c.x - t * lb, c.y + t * la);
                cv::line(layer, cv::Point(static_cast<int>(m.x - half * la), static_cast<int>(m.y - half * lb)),
                         cv::Point(static_cast<int>(m.x + half * la), static_cast<int>(m.y + half * lb)), cv::Scalar(1.0), width,
                         cv::LINE_AA);
            }
        }
    } else {
        // Sand-blasted: coarse grain over the whole surface, and a patch of it much stronger.
        layer = gaussianNoise(size, 1.0, rng.next());
        cv::GaussianBlur(layer, layer, cv::Size(0, 0), rng.uniform(0.6, 2.0));
        cv::Mat patch(size, CV_32F, cv::Scalar(0.35));
        cv::circle(patch, cv::Point(static_cast<int>(c.x), static_cast<int>(c.y)), static_cast<int>(extent), cv::Scalar(1.0), cv::FILLED);
        cv::GaussianBlur(patch, patch, cv::Size(0, 0), 10.0);
        layer = layer.mul(patch);
    }
    frame += layer * contrast;
}

// A glare blob that crosses the symbol: centred at 0.5-1 symbol radius from its centre, strong
// enough to saturate. `markShare` is how much of it the marks take against the metal's 1.
void addSymbolGlare(cv::Mat& frame, const cv::Mat& coverage, const cv::Rect& box, double symbolRadius, double markShare, Rng& rng) {
    const double dist = rng.uniform(0.5, 1.0) * symbolRadius, dir = rng.uniform(0.0, 2.0 * CV_PI);
    const cv::Point2f c(static_cast<float>(box.x + box.width / 2.0 + dist * std::cos(dir)),
                        static_cast<float>(box.y + box.height / 2.0 + dist * std::sin(dir)));
    const double major = rng.uniform(0.5, 1.2) * symbolRadius, minor = major * rng.uniform(0.35, 1.0);
    cv::Mat blob(frame.size(), CV_32F, cv::Scalar(0));
    cv::ellipse(blob, cv::RotatedRect(c, cv::Size2f(static_cast<float>(2 * major), static_cast<float>(2 * minor)),
                                      static_cast<float>(rng.uniform(0.0, 180.0))),
                cv::Scalar(rng.uniform(160.0, 320.0)), cv::FILLED);
    cv::GaussianBlur(blob, blob, cv::Size(0, 0), std::max(2.0, minor / 2.5));
    frame += blob.mul(1.0 + (markShare - 1.0) * coverage);
}

cv::Mat jpegRoundTrip(const cv::Mat& image, int quality) {
    std::vector<uint8_t> buf;
    cv::imencode(".jpg", image, buf, {cv::IMWRITE_JPEG_QUALITY, quality});
    return cv::imdecode(buf, cv::IMREAD_COLOR);
}

void motionBlur(cv::Mat& img, double length, double angle) {
    const int k = static_cast<int>(std::ceil(length)) | 1;
    cv::Mat kernel(k, k, CV_32F, cv::Scalar(0));
    const cv::Point2d c(k / 2.0, k / 2.0), d(std::cos(angle) * length / 2.0, std::sin(angle) * length / 2.0);
    cv::line(kernel, c - d, c + d, cv::Scalar(1.0), 1, cv::LINE_AA);
    kernel /= cv::sum(kernel)[0];
    cv::filter2D(img, img, -1, kernel, cv::Point(-1, -1), 0, cv::BORDER_REFLECT);
}

}  // namespace

FrameCase frameCaseFromName(const std::string& name) {
    for (FrameCase c : {FrameCase::Common, FrameCase::DotPeen, FrameCase::Glare, FrameCase::LightOnDark, FrameCase::SmallFaint,
                        FrameCase::Decoys})
        if (name == frameCaseName(c)) return c;
    throw std::invalid_argument("unknown frame case '" + name + "' (common, dotpeen, glare, light, small, decoys)");
}

const char* frameCaseName(FrameCase c) {
    switch (c) {
    case FrameCase::DotPeen: return "dotpeen";
    case FrameCase::Glare: return "glare";
    case FrameCase::LightOnDark: return "light";
    case FrameCase::SmallFaint: return "small";
    case FrameCase::Decoys: return "decoys";
    case FrameCase::Common: break;
    }
    return "common";
}

uint32_t frameCaseSeed(FrameCase c) {
    switch (c) {
    case FrameCase::DotPeen: return 33001;
    case FrameCase::Glare: return 33002;
    case FrameCase::LightOnDark: return 33003;
    case FrameCase::SmallFaint: return 33004;
    case FrameCase::Decoys: return 33005;
    case FrameCase::Common: break;
    }
    return kValidationSeed;
}

GeneratedFrame generateFrame(const FrameSetOptions& options, int index) { return generateFrame(options, index, {}, nullptr); }

GeneratedFrame generateFrame(const FrameSetOptions& options, int index, const SymbolDamage& damage, Exposure* exposure) {
    Rng rng(options.seed, static_cast<uint32_t>(index));
    // The cases draw their own values from a second stream, so the common draws stay the same.
    Rng caseRng(options.seed ^ 0x9e3779b9u, static_cast<uint32_t>(index));
    const FrameCase fc = options.frameCase;
    const cv::Size size(options.width, options.height);
    GeneratedFrame out;

    const bool empty = fc == FrameCase::Decoys || index % kEmptyEvery == kEmptyEvery - 1;
    const int k = index - index / kEmptyEvery;  // running number among the frames with a symbol
    const bool rect = k % 2 == 1;
    bool lightMarks = empty ? rng.chance(0.5) : (k / 2) % 2 == 1;
    if (fc == FrameCase::LightOnDark && !empty) lightMarks = true;
    const bool small = fc == FrameCase::SmallFaint;

    const double metal = lightMarks ? rng.uniform(kDarkMetalMin, kDarkMetalMax) : rng.uniform(kLightMetalMin, kLightMetalMax);
    cv::Mat frame = metalSurface(size, metal, rng, out.brushingGrey);
    out.reflectionBands = addReflections(frame, metal, rng);
    if (fc == FrameCase::Decoys) addDecoy(frame, metal, caseRng);
    cv::Mat coverage(size, CV_32F, cv::Scalar(0));  // 1 where the laser marked the metal
    cv::Rect symbolBox(size.width / 2, size.height / 2, 1, 1);

    if (!empty) {
        const int bin = (k / 4) % kPitchBins;
        out.pitchPx = kMinPitchPx + (bin + rng.uniform(0.0, 1.0)) * (kMaxPitchPx - kMinPitchPx) / kPitchBins;
        if (small) out.pitchPx = caseRng.uniform(3.0, 5.0);
        out.angleDeg = rng.uniform(0.0, 360.0);
        out.uin = testkit::randomUin(rng.next());
        out.size = rect ? "8x32" : "14x14";
        out.polarity = lightMarks ? "light" : "dark";

        testkit::DmSymbol sym = testkit::encodeDm(out.uin, rect ? testkit::DmSize::Rect8x32 : testkit::DmSize::Square14x14);
        if (damage.editSymbol) damage.editSymbol(sym);
        testkit::RenderOptions ro;
        ro.modulePx = out.pitchPx;
        ro.quietModules = 1;
        ro.rotationDeg = out.angleDeg;
        ro.cornerJitterPx = out.pitchPx * rng.uniform(0.0, kMaxCornerJitterModules);
        ro.darkLevel = 0;
        ro.lightLevel = 255;
        ro.marginPx = 2;
        ro.seed = rng.next();
        const testkit::RenderedSymbol r = testkit::renderDm(sym, ro);

        // Inside the detector's centre region when it fits, else centred on the frame.
        const int rw = static_cast<int>(size.width * kRegionFrac), rh = static_cast<int>(size.height * kRegionFrac);
        const int rx = (size.width - rw) / 2, ry = (size.height - rh) / 2;
        auto place = [&](int region0, int regionLen, int frameLen, int len) {
            if (len >= regionLen) return std::clamp((frameLen - len) / 2, 0, std::max(0, frameLen - len));
            return region0 + rng.below(regionLen - len + 1);
        };
        const int x0 = place(rx, rw, size.width, r.image.cols), y0 = place(ry, rh, size.height, r.image.rows);
        const cv::Rect dst = cv::Rect(x0, y0, r.image.cols, r.image.rows) & cv::Rect(cv::Point(0, 0), size);
        cv::Mat ink;
        if (fc == FrameCase::DotPeen) ink = dotCoverage(sym, r, out.pitchPx, caseRng)(cv::Rect(0, 0, dst.width, dst.height));
        else r.image(cv::Rect(0, 0, dst.width, dst.height)).convertTo(ink, CV_32F, -1.0 / 255.0, 1.0);
        ink.copyTo(coverage(dst));
        symbolBox = dst;
        // The renderer's corners run TL, TR, BR, BL of the upright symbol, whose finder L is its left
        // and bottom edge.
        const cv::Point2f shift(static_cast<float>(x0), static_cast<float>(y0));
        for (int c = 0; c < 4; ++c) out.corners[static_cast<size_t>(c)] = r.quad.pts[(3 + c) % 4] + shift;

        // A dark mark reflects a fraction of what the metal around it reflects; a light (frosted)
        // mark scatters the lamp and adds brightness. Both are grainy.
        cv::Mat grain = gaussianNoise(size, rng.uniform(0.03, 0.1), rng.next());
        cv::GaussianBlur(grain, grain, cv::Size(0, 0), 0.7);
        if (lightMarks) {
            double gain = rng.uniform(kLightMarkGainMin, kLightMarkGainMax);
            if (small) gain = caseRng.uniform(25.0, 55.0);
            frame += coverage.mul(gain * (1.0 + grain));
        } else {
            double keep = rng.uniform(kDarkMarkFracMin, kDarkMarkFracMax);
            if (small) keep = caseRng.uniform(0.6, 0.8);
            frame = frame.mul(1.0 - coverage.mul((1.0 - keep) * (1.0 - grain)));
        }
        if (damage.afterMarks) damage.afterMarks(frame, sym, r, shift, lightMarks);
    }
    addOutline(frame, symbolBox, rng);

    cv::Mat lit = glare(size, rng);
    frame += lit.mul(1.0 - 0.7 * coverage);
    if (fc == FrameCase::Glare && !empty) {
        const double radius = 0.5 * std::hypot(symbolBox.width, symbolBox.height) / std::sqrt(2.0);
        const double markShare = caseRng.chance(0.5) ? caseRng.uniform(1.3, 1.8) : caseRng.uniform(0.2, 0.5);
        addSymbolGlare(frame, coverage, symbolBox, radius, markShare, caseRng);
    }

    const double maxSigma = std::min(kMaxBlurSigma, kMinBlurSigma + kBlurPerPitch * std::max(out.pitchPx, kMinPitchPx));
    double blurSigma = rng.uniform(kMinBlurSigma, maxSigma);
    if (small) blurSigma = caseRng.uniform(0.7, 1.3);
    cv::GaussianBlur(frame, frame, cv::Size(0, 0), blurSigma);
    if (rng.chance(kMotionBlurChance)) motionBlur(frame, rng.uniform(2.0, 2.0 + 0.3 * std::max(out.pitchPx, kMinPitchPx)), rng.uniform(0.0, CV_PI));

    const size_t tintIndex = static_cast<size_t>(rng.below(static_cast<int>(kTints.size())));
    const auto& tint = kTints[tintIndex];
    out.metal = kTintNames[tintIndex];
    std::vector<cv::Mat> planes(3);
    const double noiseSigma = rng.uniform(kMinNoiseSigma, kMaxNoiseSigma);
    for (int c = 0; c < 3; ++c) {
        planes[static_cast<size_t>(c)] = frame * tint[static_cast<size_t>(c)] + gaussianNoise(size, noiseSigma, rng.next());
    }
    cv::Mat merged;
    cv::merge(planes, merged);
    merged.convertTo(out.image, CV_8UC3);  // saturating: glare clips at 255

    int quality = 0;
    if (rng.chance(kJpegChance)) {
        quality = kMinJpegQuality + rng.below(kMaxJpegQuality - kMinJpegQuality + 1);
        out.image = jpegRoundTrip(out.image, quality);
    }
    if (exposure != nullptr) {
        std::vector<cv::Mat> clean(3);
        for (int c = 0; c < 3; ++c) clean[static_cast<size_t>(c)] = frame * tint[static_cast<size_t>(c)];
        cv::merge(clean, exposure->scene);
        exposure->noiseSigma = noiseSigma;
        exposure->jpegQuality = quality;
    }
    return out;
}

cv::Mat exposeScene(const Exposure& exposure, uint64_t noiseSeed) {
    cv::Mat noisy(exposure.scene.size(), CV_32FC3);
    cv::RNG(noiseSeed).fill(noisy, cv::RNG::NORMAL, 0.0, exposure.noiseSigma);
    noisy += exposure.scene;
    cv::Mat image;
    noisy.convertTo(image, CV_8UC3);  // saturating: glare clips at 255
    return exposure.jpegQuality > 0 ? jpegRoundTrip(image, exposure.jpegQuality) : image;
}

std::string writeFrameSet(const std::string& folder, const FrameSetOptions& options) {
    namespace fs = std::filesystem;
    fs::create_directories(folder);
    const fs::path csvPath = fs::path(folder) / "labels.csv";

    // Frames are independent, so workers take the next index; rows are kept in frame order.
    std::vector<std::string> rows(static_cast<size_t>(std::max(options.count, 0)));
    std::atomic<int> next{0};
    std::mutex errorMutex;  // guards firstError
    std::string firstError;
    auto work = [&] {
        for (int i = next++; i < options.count; i = next++) {
            try {
                const GeneratedFrame f = generateFrame(options, i);
                char name[32];
                std::snprintf(name, sizeof name, "frame_%04d.png", i);
                const fs::path path = fs::path(folder) / name;
                if (!cv::imwrite(path.string(), f.image, {cv::IMWRITE_PNG_COMPRESSION, 3}))
                    throw std::runtime_error("cannot write " + path.string());
                char geometry[64];
                std::snprintf(geometry, sizeof geometry, "%.2f,%.1f", f.pitchPx, f.angleDeg);
                std::string row = std::string(name) + ',' + f.uin + ',' + f.size + ',' + f.polarity + ',' + geometry;
                for (const cv::Point2f& c : f.corners) {
                    char xy[48] = ",";  // two empty cells on an empty frame
                    if (!f.uin.empty()) std::snprintf(xy, sizeof xy, "%.2f,%.2f", c.x, c.y);
                    row += std::string(",") + xy;
                }
                rows[static_cast<size_t>(i)] = row;
            } catch (const std::exception& e) {
                const std::lock_guard<std::mutex> lock(errorMutex);
                if (firstError.empty()) firstError = e.what();
                next = options.count;
            }
        }
    };
    std::vector<std::thread> workers;
    for (int j = 1; j < options.jobs; ++j) workers.emplace_back(work);
    work();
    for (auto& w : workers) w.join();
    if (!firstError.empty()) throw std::runtime_error("writeFrameSet: " + firstError);

    std::ofstream csv(csvPath);
    csv << "file,uin,size,polarity,pitch_px,angle_deg,"
           "corner0_x,corner0_y,corner1_x,corner1_y,corner2_x,corner2_y,corner3_x,corner3_y\n";
    for (const auto& row : rows) csv << row << '\n';
    csv.close();
    if (!csv) throw std::runtime_error("writeFrameSet: cannot write " + csvPath.string());
    return csvPath.string();
}

}  // namespace tarvel::bench
