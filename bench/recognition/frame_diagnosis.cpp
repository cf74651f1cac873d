#include "frame_diagnosis.h"

#include "engines/aligned_crop.h"
#include "kit/dm_symbols.h"
#include "localizer/registration.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

namespace tarvel::bench {
namespace {

// The detector's box is the axis-aligned box of a virtual L x a*L rectangle centred on the symbol,
// L in modules along the long side.
constexpr double kVirtualLenRect = 37.0, kVirtualLenSquare = 18.0;
constexpr double kAspectRect = 0.423;
// A constellation peak stands for a dark module when it lies within this many modules of its centre.
constexpr double kPeakMatchModules = 0.5;
constexpr double kQuietModules = 1.0;  // the frames' quiet zone around the symbol
constexpr double kRadToDeg = 180.0 / CV_PI;
constexpr float kDarkProbability = 0.5f;  // decoder output above this reads as a dark (finder-colour) module

double round3(double v) { return std::isfinite(v) ? std::round(v * 1000.0) / 1000.0 : 0.0; }

// Angle difference folded into (-period/2, period/2].
double foldedDiff(double a, double b, double period) {
    double d = std::fmod(a - b, period);
    if (d > period / 2) d -= period;
    if (d <= -period / 2) d += period;
    return d;
}

double iou(const std::array<double, 4>& a, const std::array<double, 4>& b) {
    const double iw = std::min(a[2], b[2]) - std::max(a[0], b[0]);
    const double ih = std::min(a[3], b[3]) - std::max(a[1], b[1]);
    if (iw <= 0 || ih <= 0) return 0.0;
    const double inter = iw * ih;
    return inter / ((a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter);
}

// The true symbol: its module grid, the map from module space (x = column, y = row, outer top-left
// corner at the origin) to frame pixels, and its two finder directions.
struct TrueSymbol {
    testkit::DmSymbol sym;
    cv::Matx33d toFrame;
    cv::Point2d along;  // unit vector from the L corner along the bottom finder side (the columns)
    cv::Point2d up;     // unit vector from the L corner along the left finder side (the rows)
    double pitch = 1.0;
    cv::Point2d centre;

    cv::Point2d map(double x, double y) const {
        const cv::Vec3d p = toFrame * cv::Vec3d(x, y, 1.0);
        return {p[0] / p[2], p[1] / p[2]};
    }
};

TrueSymbol trueSymbol(const FrameTruth& t) {
    TrueSymbol s;
    const bool rect = t.size == "8x32";
    s.sym = testkit::encodeDm(t.uin, rect ? testkit::DmSize::Rect8x32 : testkit::DmSize::Square14x14);
    const auto& c = t.corners;  // L, top-left, top-right, bottom-right of the upright symbol
    const std::vector<cv::Point2f> module = {{0.f, 0.f},
                                             {static_cast<float>(s.sym.cols), 0.f},
                                             {static_cast<float>(s.sym.cols), static_cast<float>(s.sym.rows)},
                                             {0.f, static_cast<float>(s.sym.rows)}};
    const std::vector<cv::Point2f> frame = {c[1], c[2], c[3], c[0]};
    s.toFrame = cv::Matx33d(reinterpret_cast<const double*>(cv::getPerspectiveTransform(module, frame).data));
    const cv::Point2d a = cv::Point2d(c[3] - c[0]) + cv::Point2d(c[2] - c[1]);
    const cv::Point2d u = cv::Point2d(c[1] - c[0]) + cv::Point2d(c[2] - c[3]);
    s.along = a / std::max(cv::norm(a), 1e-9);
    s.up = u / std::max(cv::norm(u), 1e-9);
    s.pitch = t.pitchPx > 0 ? t.pitchPx : (cv::norm(a) / 2.0) / s.sym.cols;
    s.centre = s.map(s.sym.cols / 2.0, s.sym.rows / 2.0);
    return s;
}

// Class, angle and box of the detector against the symbol's virtual box.
nlohmann::json detectorPart(const pipeline::AlignedFrontInfo& front, const TrueSymbol& s, bool rect) {
    nlohmann::json j;
    j["conf"] = round3(front.confidence);
    j["class_ok"] = front.isRect == rect;
    const double trueAngle = std::atan2(s.along.y, s.along.x);
    const double period = rect ? CV_PI : CV_PI / 2;
    j["angle_err_deg"] = round3(std::fabs(foldedDiff(front.angleDeg / kRadToDeg, trueAngle, period)) * kRadToDeg);
    const double len = (rect ? kVirtualLenRect : kVirtualLenSquare) * s.pitch, aspect = rect ? kAspectRect : 1.0;
    const double ca = std::fabs(std::cos(trueAngle)), sa = std::fabs(std::sin(trueAngle));
    const double bw = len * (ca + aspect * sa), bh = len * (sa + aspect * ca);
    const std::array<double, 4> truth{s.centre.x - bw / 2, s.centre.y - bh / 2, s.centre.x + bw / 2, s.centre.y + bh / 2};
    const auto& b = front.detBox;
    j["box"] = {round3(b[0]), round3(b[1]), round3(b[2]), round3(b[3])};
    j["true_box"] = {round3(truth[0]), round3(truth[1]), round3(truth[2]), round3(truth[3])};
    j["iou"] = round3(iou(b, truth));
    const cv::Point2d centre((b[0] + b[2]) / 2, (b[1] + b[3]) / 2);
    j["centre_err_mod"] = round3(cv::norm(centre - s.centre) / s.pitch);
    const double size = std::sqrt(std::max(0.0, (b[2] - b[0]) * (b[3] - b[1]))), trueSize = std::sqrt(bw * bh);
    j["size_ratio"] = round3(size / trueSize);
    j["crop_side"] = front.cropSide;
    j["clip"] = front.clipCase;
    // How far the symbol's outline stays inside the constellation field of the aligned crop (the whole
    // crop, or its centred band for 8x32); negative when the crop cuts the symbol off.
    if (front.cropSide > 0) {
        const localizer::Box box{front.cropBox[0], front.cropBox[1], front.cropBox[2], front.cropBox[3]};
        int side = 0, band = 0;
        const cv::Mat m = localizer::alignedCropTransform(box, front.angleDeg / kRadToDeg, front.isRect, side, band);
        const double top = (side - band) / 2.0, bottom = top + band;
        std::vector<cv::Point2d> corners;
        double margin = std::numeric_limits<double>::infinity();
        for (int c = 0; c < 4; ++c) {
            const cv::Point2d p = s.map(c == 2 || c == 3 ? s.sym.cols : 0, c == 0 || c == 3 ? s.sym.rows : 0);
            const cv::Point2d q(m.at<double>(0, 0) * p.x + m.at<double>(0, 1) * p.y + m.at<double>(0, 2),
                                m.at<double>(1, 0) * p.x + m.at<double>(1, 1) * p.y + m.at<double>(1, 2));
            corners.push_back(q);
            margin = std::min({margin, q.x, side - q.x, q.y - top, bottom - q.y});
        }
        const double cropPitch = (cv::norm(corners[3] - corners[0]) + cv::norm(corners[2] - corners[1])) / 2.0 / s.sym.cols;
        j["field_margin_mod"] = round3(margin / std::max(cropPitch, 1e-9));
        j["crop_pitch_px"] = round3(cropPitch);
    }
    return j;
}

// Constellation peaks at the registration's threshold against the dark module centres.
nlohmann::json peakPart(const LocalizerDebug& dbg, const TrueSymbol& s) {
    std::vector<cv::Point2d> peaks;
    for (size_t i = 0; i < dbg.points.size() && i < dbg.heat.size(); ++i)
        if (dbg.heat[i] >= dbg.decodePeakThr)
            peaks.emplace_back(dbg.points[i].x * dbg.frameWidth, dbg.points[i].y * dbg.frameHeight);
    std::vector<cv::Point2d> dark;
    for (int r = 0; r < s.sym.rows; ++r)
        for (int c = 0; c < s.sym.cols; ++c)
            if (s.sym.at(r, c)) dark.push_back(s.map(c + 0.5, r + 0.5));
    const double reach = kPeakMatchModules * s.pitch;
    auto nearest = [](const cv::Point2d& p, const std::vector<cv::Point2d>& set) {
        double best = std::numeric_limits<double>::infinity();
        for (const auto& q : set) best = std::min(best, cv::norm(p - q));
        return best;
    };
    // A stray peak outside the symbol (beyond its quiet module) widens the peaks' outline; one inside
    // it is a light module taken for a dark one.
    const cv::Matx33d toModule = s.toFrame.inv();
    int found = 0, stray = 0, strayOutside = 0;
    for (const auto& d : dark) found += nearest(d, peaks) <= reach ? 1 : 0;
    for (const auto& p : peaks) {
        if (nearest(p, dark) <= reach) continue;
        ++stray;
        const cv::Vec3d m = toModule * cv::Vec3d(p.x, p.y, 1.0);
        const double u = m[0] / m[2], v = m[1] / m[2];
        if (u < -kQuietModules || v < -kQuietModules || u > s.sym.cols + kQuietModules || v > s.sym.rows + kQuietModules)
            ++strayOutside;
    }
    nlohmann::json j;
    j["peaks"] = peaks.size();
    j["dark_modules"] = dark.size();
    j["recall"] = round3(dark.empty() ? 0.0 : static_cast<double>(found) / dark.size());
    j["stray"] = stray;
    j["stray_outside"] = strayOutside;
    return j;
}

// The registered outline against the true corners. "read" pairs the corners the way the readers do
// (the L corner, then the far end of the left finder side, ...); "best" is the closest of the eight
// corner pairings, which says how good the outline is whatever its labels.
nlohmann::json outlinePart(const LocalizerDebug& dbg, const TrueSymbol& s, const FrameTruth& t) {
    nlohmann::json j;
    std::array<cv::Point2d, 4> q;
    for (int i = 0; i < 4; ++i)
        q[i] = cv::Point2d((*dbg.quad)[i].x * dbg.frameWidth, (*dbg.quad)[i].y * dbg.frameHeight);
    auto errors = [&](int start, int dir) {
        std::array<cv::Point2d, 4> e;
        for (int k = 0; k < 4; ++k) e[k] = (q[((start + dir * k) % 4 + 4) % 4] - cv::Point2d(t.corners[k])) / s.pitch;
        return e;
    };
    auto worst = [](const std::array<cv::Point2d, 4>& e) {
        double m = 0;
        for (const auto& d : e) m = std::max(m, cv::norm(d));
        return m;
    };
    double best = std::numeric_limits<double>::infinity();
    int bestStart = 0, bestDir = 1;
    for (int dir : {1, -1})
        for (int start = 0; start < 4; ++start)
            if (const double m = worst(errors(start, dir)); m < best) best = m, bestStart = start, bestDir = dir;
    nlohmann::json quad = nlohmann::json::array();
    for (const auto& c : q) quad.push_back({round3(c.x), round3(c.y)});
    j["quad"] = quad;
    j["l_corner"] = dbg.lCorner;
    j["best_err_mod"] = round3(best);
    j["mirrored"] = bestDir < 0;
    const bool lKnown = dbg.lCorner >= 0 && dbg.lCorner <= 3;
    j["l_ok"] = lKnown && bestDir > 0 && bestStart == dbg.lCorner;
    // Per corner (L, left end, opposite, bottom end): error along the columns and along the rows.
    const auto e = errors(lKnown ? dbg.lCorner : bestStart, lKnown ? 1 : bestDir);
    j["read_err_mod"] = round3(worst(e));
    nlohmann::json corners = nlohmann::json::array();
    for (const auto& d : e) corners.push_back({round3(d.dot(s.along)), round3(d.dot(s.up))});
    j["corner_err_mod"] = corners;
    return j;
}

// Module errors of a decoder's probability grid against the true grid, in the best of the turns the
// decoder may have read it in.
int moduleErrors(const nlohmann::json& probs, const testkit::DmSymbol& sym) {
    if (!probs.is_array() || probs.empty() || !probs[0].is_array()) return -1;
    const int rows = static_cast<int>(probs.size()), cols = static_cast<int>(probs[0].size());
    int best = -1;
    for (int turn = 0; turn < 4; ++turn) {
        const bool swap = turn % 2 == 1;
        if ((swap ? cols : rows) != sym.rows || (swap ? rows : cols) != sym.cols) continue;
        int errs = 0;
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c) {
                int sr = r, sc = c;  // the true module shown at (r, c) after `turn` quarter turns
                if (turn == 1) sr = cols - 1 - c, sc = r;
                if (turn == 2) sr = rows - 1 - r, sc = cols - 1 - c;
                if (turn == 3) sr = c, sc = rows - 1 - r;
                const bool dark = probs[r][c].get<double>() > kDarkProbability;
                errs += dark != sym.at(sr, sc) ? 1 : 0;
            }
        if (best < 0 || errs < best) best = errs;
    }
    return best;
}

}  // namespace

nlohmann::json diagnoseFrame(const Result& r, const std::string& stage, const FrameTruth& t) {
    nlohmann::json j;
    j["stage"] = stage;
    j["route"] = r.route;
    if (r.stageTrace) j["tag"] = r.stageTrace->tag;
    if (t.uin.empty()) return j;
    j["ok"] = r.valid && r.code == t.uin;
    if (!t.hasCorners) return j;
    const bool rect = t.size == "8x32";
    const TrueSymbol s = trueSymbol(t);

    if (r.alignedFront) j["det"] = detectorPart(*r.alignedFront, s, rect);
    if (const pipeline::StageTrace* tr = r.stageTrace.get()) {
        nlohmann::json reg;
        reg["ran"] = tr->regRan;
        reg["reason"] = tr->regRan ? localizer::regFailName(tr->regReason) : "";
        reg["detail"] = tr->regCode2;
        reg["registered"] = tr->registered;
        reg["pitch_cells"] = round3(tr->regMeasure1);
        j["reg"] = reg;
        j["relaxed"] = nlohmann::json{{"ran", tr->relaxedRan}, {"decoded", tr->relaxedDecoded}};
    }
    if (const LocalizerDebug* dbg = r.localizerDebug.get()) {
        if (!dbg->points.empty() || dbg->peakCount > 0) j["peaks"] = peakPart(*dbg, s);
        if (dbg->quadValid && dbg->quad) j["outline"] = outlinePart(*dbg, s, t);
        if (!dbg->reason.empty()) j["loc_reason"] = dbg->reason;
    }
    if (!r.readerDiag.empty()) {
        const nlohmann::json d = nlohmann::json::parse(r.readerDiag, nullptr, false);
        if (!d.is_discarded()) {
            j["reader"] = nlohmann::json{{"route", d.value("route", "")},
                           {"rot", d.value("rot", -1)},
                           {"corrected_cw", d.value("corrected_cw", 0)},
                           {"erasures_cw", d.value("erasures_cw", 0)},
                           {"module_errors", d.contains("probs") ? moduleErrors(d["probs"], s.sym) : -1}};
        }
    }
    nlohmann::json counters = nlohmann::json::object();
    for (const auto& [key, value] : r.metrics)
        if (key.rfind("dp.", 0) == 0 && key.compare(key.size() - 3, 3, "_ms") != 0) counters[key] = round3(value);
    j["metrics"] = counters;
    return j;
}

}  // namespace tarvel::bench
