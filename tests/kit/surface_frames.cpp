/*
 * Paints synthetic camera frames in floating-point grey and turns them into 8-bit colour at the
 * very end. Both generators start from litLevel's uneven base and finish in camera(), which adds
 * blur, tint, noise and sometimes JPEG; metalFrame layers undulation, brushing, mirrored bands,
 * damage and a symbol in between. One Draws object is passed through all the steps, so adding,
 * removing or reordering a draw changes everything drawn after it for the same seed.
 */
#include "kit/surface_frames.h"

#include "kit/dm_symbols.h"
#include "kit/draws.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

namespace tarvel::testkit {
namespace {

// Uneven illumination and vignetting on a level: a tilt across the frame and a darkening towards
// the corners around a centre a little off the frame's.
cv::Mat litLevel(const cv::Size& size, double level, double tilt, double vignette, Draws& d) {
    cv::Mat out(size, CV_32F);
    const double w = size.width, h = size.height, diag = std::hypot(w, h) / 2.0;
    const double ga = d.uniform(0.0, 2.0 * CV_PI);
    const double cx = w * d.uniform(0.35, 0.65), cy = h * d.uniform(0.35, 0.65);
    for (int y = 0; y < size.height; ++y) {
        float* row = out.ptr<float>(y);
        for (int x = 0; x < size.width; ++x) {
            // Distance from the middle along the tilt direction in half diagonals, so it stays
            // within -1 to 1. With level 100, tilt 12 and vignette 0.4, a pixel at t = 1 and r = 1
            // gets 112 * 0.6 = 67.2.
            const double t = ((x - w / 2) * std::cos(ga) + (y - h / 2) * std::sin(ga)) / diag;
            const double r = std::hypot(x - cx, y - cy) / diag;
            row[x] = static_cast<float>((level + tilt * t) * (1.0 - vignette * r * r));
        }
    }
    return out;
}

// What the camera adds: defocus, sensor noise per channel, an 8-bit picture, JPEG on half.
cv::Mat camera(const cv::Mat& grey, const cv::Vec3d& tint, double blurSigma, double noiseSigma, Draws& d) {
    cv::Mat blurred;
    cv::GaussianBlur(grey, blurred, cv::Size(0, 0), blurSigma);
    std::vector<cv::Mat> planes(3);
    // Noise is added after the blur, so it stays sharp as a sensor's does, and each channel draws
    // its own seed, so the grain is coloured.
    for (int c = 0; c < 3; ++c) planes[static_cast<size_t>(c)] = blurred * tint[c] + gaussianNoise(grey.size(), noiseSigma, d.next());
    cv::Mat merged, out;
    cv::merge(planes, merged);
    // The conversion saturates: sums above 255 or below 0 are clipped here, and until then the
    // layers may overshoot freely.
    merged.convertTo(out, CV_8UC3);
    if (d.chance(0.5)) {
        std::vector<uint8_t> buf;
        // Quality runs from 60 to 95.
        cv::imencode(".jpg", out, buf, {cv::IMWRITE_JPEG_QUALITY, 60 + d.below(36)});
        out = cv::imdecode(buf, cv::IMREAD_COLOR);
    }
    return out;
}

cv::Vec3d metalTint(Draws& d) {
    // Channels are in BGR order, so the first two tints weaken blue most and look golden, while
    // the third is nearly neutral.
    static const cv::Vec3d kTints[] = {{0.62, 0.86, 1.0}, {0.70, 0.78, 1.0}, {0.97, 0.98, 1.0}};
    return kTints[d.below(3)];
}

}  // namespace

cv::Mat flatFrame(FlatKind kind, uint32_t seed, cv::Size size) {
    // The second number differs for each kind, here and in metalFrame, so one seed does not give
    // two kinds the same pair of arguments.
    Draws d(seed, 101u + static_cast<uint32_t>(kind));
    double level = 0.0;
    switch (kind) {
        case FlatKind::EmptyStage: level = d.uniform(30.0, 195.0); break;
        case FlatKind::BlownOut: level = d.uniform(225.0, 255.0); break;
        case FlatKind::NearlyBlack: level = d.uniform(1.0, 14.0); break;
    }
    // A saturated sensor clips the illumination's fall-off as well; a dark one has little to vary.
    const double tilt = d.uniform(-0.12, 0.12) * level, vignette = d.uniform(0.0, 0.4);
    cv::Mat grey = litLevel(size, level, tilt, vignette, d);
    // The gain comes before the clipping in camera(): 240 * 1.2 = 288 ends as 255, which flattens
    // the fall-off.
    if (kind == FlatKind::BlownOut) grey = grey * d.uniform(1.0, 1.4);
    const cv::Vec3d tint = d.chance(0.5) ? cv::Vec3d(1.0, 1.0, 1.0) : metalTint(d);
    // A blown-out frame ignores the tint, since a blue factor of 0.62 would pull 288 down to about
    // 179 and the channel would no longer be saturated.
    return camera(grey, kind == FlatKind::BlownOut ? cv::Vec3d(1.0, 1.0, 1.0) : tint, d.uniform(0.5, 3.0),
                  d.uniform(1.0, 6.0), d);
}

cv::Mat metalFrame(MetalKind kind, bool withSymbol, uint32_t seed, cv::Size size) {
    Draws d(seed, 201u + static_cast<uint32_t>(kind));
    const bool textured = kind == MetalKind::Textured;
    const bool lightMarks = d.chance(0.5);
    // Light marks get a dark surface and dark marks a bright one, which leaves room for the
    // contrast applied further down.
    const double level = lightMarks ? d.uniform(40.0, 100.0) : d.uniform(120.0, 215.0);
    cv::Mat surf = litLevel(size, level, d.uniform(-25.0, 25.0), d.uniform(0.0, 0.35), d);

    // Slow undulation of the polished surface.
    cv::Mat slow = gaussianNoise({8, 5}, textured ? d.uniform(10.0, 20.0) : d.uniform(5.0, 10.0), d.next());
    // Stretching an 8x5 grid over 1280x720 makes each noise value span about 160x144 pixels, hence
    // the slow waves.
    cv::resize(slow, slow, size, 0, 0, cv::INTER_CUBIC);
    surf += slow;
    // Brushing: streaks along one direction.
    const cv::Size half(size.width / 2, size.height / 2);
    cv::Mat brush = gaussianNoise(half, 1.0, d.next());
    // The wide horizontal and tiny vertical sigma smear the noise into horizontal streaks; the
    // rotation below gives them their direction.
    cv::GaussianBlur(brush, brush, cv::Size(0, 0), d.uniform(4.0, 12.0), 0.4);
    cv::Scalar mean, sd;
    cv::meanStdDev(brush, mean, sd);
    // Blurring shrinks the noise by an amount that depends on the sigma, so it is divided by its
    // measured deviation to make the drawn strength hold. The floor prevents a division by zero.
    brush *= (textured ? d.uniform(6.0, 12.0) : d.uniform(3.0, 6.0)) / std::max(sd[0], 1e-6);
    const cv::Mat rot = cv::getRotationMatrix2D(cv::Point2f(half.width / 2.f, half.height / 2.f), d.uniform(0.0, 180.0), 1.0);
    cv::warpAffine(brush, brush, rot, half, cv::INTER_LINEAR, cv::BORDER_REFLECT);
    cv::resize(brush, brush, size, 0, 0, cv::INTER_LINEAR);
    surf += brush;
    // Polished curved metal mirrors the room: soft, slightly bent bands darker or brighter than it.
    if (d.chance(0.85)) {
        const double w = size.width, h = size.height;
        for (int b = 0, bands = 1 + d.below(4); b < bands; ++b) {
            const double ang = d.uniform(0.0, CV_PI), ca = std::cos(ang), sa = std::sin(ang);
            // The bend shifts the band by up to v * v / 1500: at v = 600 that is 240 pixels.
            const double bend = d.uniform(-1.0, 1.0) / 1500.0;
            const double t0 = d.uniform(-0.6, 0.6) * std::hypot(w, h) / 2.0, width = d.uniform(40.0, 400.0);
            const double soft = d.uniform(3.0, 30.0);
            // Three bands in four go against the surface: darker on a level above 128, brighter on
            // one below it.
            const double contrast = (d.chance(0.75) == (level > 128.0) ? -1.0 : 1.0) * d.uniform(40.0, 110.0);
            for (int y = 0; y < size.height; ++y) {
                float* row = surf.ptr<float>(y);
                for (int x = 0; x < size.width; ++x) {
                    const double u = (x - w / 2) * ca + (y - h / 2) * sa, v = -(x - w / 2) * sa + (y - h / 2) * ca;
                    const double t = u + bend * v * v - t0;
                    // The difference of two sigmoids rises around t = 0 and falls around t =
                    // width. A narrow, soft band never reaches full contrast: with width 40 and
                    // soft 30 its peak is about 0.32 of it.
                    row[x] += static_cast<float>(contrast * (1.0 / (1.0 + std::exp(-t / soft)) -
                                                             1.0 / (1.0 + std::exp(-(t - width) / soft))));
                }
            }
        }
    }
    if (textured) {
        for (int i = 0, n = 2 + d.below(10); i < n; ++i) {
            const cv::Point a(d.below(size.width), d.below(size.height));
            const double len = d.uniform(40.0, 600.0), ang = d.uniform(0.0, 2.0 * CV_PI);
            const cv::Point b(a.x + static_cast<int>(len * std::cos(ang)), a.y + static_cast<int>(len * std::sin(ang)));
            cv::line(surf, a, b, cv::Scalar(level + (d.chance(0.5) ? 1 : -1) * d.uniform(10.0, 40.0)), 1 + d.below(2),
                     cv::LINE_AA);
        }
        for (int i = 0, n = d.below(20); i < n; ++i)
            cv::circle(surf, cv::Point(d.below(size.width), d.below(size.height)), 1 + d.below(4),
                       cv::Scalar(level * d.uniform(0.3, 0.8)), cv::FILLED, cv::LINE_AA);
    }

    // Drawn without a symbol too, because the blur limit at the end uses it. Up to this point a
    // frame with a symbol and one without share the same surface for the same seed.
    const double pitch = d.uniform(3.0, 14.0);
    if (withSymbol) {
        const bool rect = d.chance(0.5);
        const DmSymbol sym = encodeDm(randomUin(d.next()), rect ? DmSize::Rect8x32 : DmSize::Square14x14);
        RenderOptions ro;
        ro.modulePx = pitch;
        ro.quietModules = 1;
        ro.rotationDeg = d.uniform(0.0, 360.0);
        ro.darkLevel = 0;
        ro.lightLevel = 255;
        ro.marginPx = 2;
        ro.seed = d.next();
        const RenderedSymbol r = renderDm(sym, ro);
        cv::Mat ink;
        // Turns the rendering into ink coverage: black 0 becomes 1, white 255 becomes 0, and a
        // smoothed edge of 51 becomes 0.8.
        r.image.convertTo(ink, CV_32F, -1.0 / 255.0, 1.0);
        // The inner max keeps the upper bound at 0 or more, as std::clamp needs, when the symbol
        // is larger than the frame. The intersection below then crops what sticks out.
        const int x0 = std::clamp(size.width / 2 - r.image.cols / 2 + static_cast<int>(d.uniform(-200.0, 200.0)), 0,
                                  std::max(0, size.width - r.image.cols));
        const int y0 = std::clamp(size.height / 2 - r.image.rows / 2 + static_cast<int>(d.uniform(-100.0, 100.0)), 0,
                                  std::max(0, size.height - r.image.rows));
        const cv::Rect dst = cv::Rect(x0, y0, ink.cols, ink.rows) & cv::Rect(cv::Point(0, 0), size);
        cv::Mat cov(size, CV_32F, cv::Scalar(0));
        ink(cv::Rect(0, 0, dst.width, dst.height)).copyTo(cov(dst));
        // Light marks add brightness, while dark ones scale the surface to 0.2-0.7 of itself, so
        // its texture still shows through. Where coverage is 0, neither changes anything.
        if (lightMarks) surf += cov * d.uniform(40.0, 150.0);
        else surf = surf.mul(1.0 - cov * (1.0 - d.uniform(0.2, 0.7)));
    }
    // Ties the blur to the module size so small modules are not smeared away: pitch 3 allows 0.75,
    // and the cap of 1.6 is reached from about 8.7 pixels.
    const double maxBlur = std::min(1.6, 0.3 + 0.15 * pitch);
    return camera(surf, metalTint(d), d.uniform(0.3, maxBlur), d.uniform(1.5, 6.0), d);
}

}  // namespace tarvel::testkit
