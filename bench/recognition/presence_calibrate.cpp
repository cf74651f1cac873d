// presence_calibrate: the presence gate's texture measure on generated flat frames (empty stage,
// blown out, nearly black) and metal frames (smooth or textured, with or without a symbol, from the
// test kit; the recognition set's own frames and the symbol frames of each of its hard cases), then
// how many of each a range of thresholds lets through, and the gate's own time per frame. The
// gate's default "presence_min_std_p90" is chosen from these frames, never from the recognition
// benchmark's read rate.
//
//   presence_calibrate [--count N] [--seed S] [--option KEY=JSON ...]
//
// N frames of every kind (default 200); seeds S.. S+N-1 (default 1).

#include "frame_set.h"
#include "kit/surface_frames.h"
#include "option_override.h"
#include "pipeline/default_params.h"
#include "pipeline/presence_gate.h"

#include <nlohmann/json.hpp>

#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

using tarvel::pipeline::PresenceVerdict;

// Builds frames of known kinds, runs the presence gate on each one and files the verdicts in
// groups, which it reduces to a percentile table and a threshold sweep. The sweep reuses the
// stored measures, so no frame is evaluated a second time. Groups are addressed by position: the
// loop that fills them and the sweep that classifies them must agree on the order in which they
// were set up. Only the frames from the recognition generator are timed; the kit frames count for
// the texture measure alone.
float quantile(std::vector<float> v, double q) {
    if (v.empty()) return 0.f;
    std::sort(v.begin(), v.end());
    // Nearest rank without interpolation: for 200 values, p99 is 0.99 * 199 + 0.5 = 197.51, so
    // index 197, the third largest. With q between 0 and 1 the index stays inside the vector.
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

// Counts only processor time spent by the calling thread, so just the difference of two calls on
// the same thread means something.
double threadMicroseconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// `flat` decides which error the sweep counts: a flat frame is wrong when it passes, a metal frame
// when it is rejected. Whether a metal group shows a symbol is not stored here; the sweep derives
// that from the group's index.
struct Group {
    std::string name;
    bool flat = false;
    std::vector<PresenceVerdict> verdicts;
};

}  // namespace

int main(int argc, char** argv) {
    int count = 200;
    uint32_t seed = 1;
    nlohmann::json options = tarvel::pipeline::defaultPipelineParams();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // atoi gives 0 for text that is no number, which the lower bound turns into 1, so the main
        // loop runs at least once. An option whose value is missing falls through to the usage
        // message.
        if (arg == "--count" && i + 1 < argc) count = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--seed" && i + 1 < argc) seed = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        else if (arg == "--option" && i + 1 < argc) tarvel::bench::applyOptionOverride(options, argv[++i]);
        else {
            std::fprintf(stderr, "usage: presence_calibrate [--count N] [--seed S] [--option KEY=JSON ...]\n");
            return 2;
        }
    }
    const tarvel::pipeline::PresenceOptions po = tarvel::pipeline::readPresenceOptions(options);
    using tarvel::testkit::FlatKind;
    using tarvel::testkit::MetalKind;
    // Indices 0 to 8 are used as literals below, so a new kind must not be inserted among them
    // without changing the filling loop and the sweep.
    std::vector<Group> groups{{"flat: empty stage", true, {}}, {"flat: blown out", true, {}},
                              {"flat: nearly black", true, {}}, {"metal smooth", false, {}},
                              {"metal smooth + symbol", false, {}}, {"metal textured", false, {}},
                              {"metal textured + symbol", false, {}}, {"recognition set, symbol", false, {}},
                              {"recognition set, empty", false, {}}};
    using tarvel::bench::FrameCase;
    // Decoys has to stay last: the sweep counts every case but the last as a symbol group. The
    // case at position c fills group 9 + c.
    const FrameCase cases[] = {FrameCase::DotPeen, FrameCase::Glare, FrameCase::LightOnDark, FrameCase::SmallFaint,
                               FrameCase::Decoys};
    for (FrameCase c : cases)
        groups.push_back({std::string(c == FrameCase::Decoys ? "decoys (empty)" : "case symbol: ") +
                              (c == FrameCase::Decoys ? "" : tarvel::bench::frameCaseName(c)),
                          false, {}});
    // The gate's own time on the 1280x720 frames: processor time of this thread (OpenCV runs on it
    // alone), so that other work on the machine does not count.
    cv::setNumThreads(1);
    std::vector<double> gateUs;
    // The frame is already generated when the clock starts, so only the gate itself is measured.
    auto timed = [&](const cv::Mat& frame) {
        const double t0 = threadMicroseconds();
        const PresenceVerdict v = tarvel::pipeline::evaluatePresence(frame, po);
        gateUs.push_back(threadMicroseconds() - t0);
        return v;
    };
    tarvel::bench::FrameSetOptions fo;
    fo.seed = seed + 900000;  // not a validation or training seed
    for (int i = 0; i < count; ++i) {
        // Kit frames get a new seed each round, while the recognition frames below keep fo.seed
        // and vary the index i instead.
        const uint32_t s = seed + static_cast<uint32_t>(i);
        groups[0].verdicts.push_back(tarvel::pipeline::evaluatePresence(tarvel::testkit::flatFrame(FlatKind::EmptyStage, s), po));
        groups[1].verdicts.push_back(tarvel::pipeline::evaluatePresence(tarvel::testkit::flatFrame(FlatKind::BlownOut, s), po));
        groups[2].verdicts.push_back(tarvel::pipeline::evaluatePresence(tarvel::testkit::flatFrame(FlatKind::NearlyBlack, s), po));
        groups[3].verdicts.push_back(tarvel::pipeline::evaluatePresence(tarvel::testkit::metalFrame(MetalKind::Smooth, false, s), po));
        groups[4].verdicts.push_back(tarvel::pipeline::evaluatePresence(tarvel::testkit::metalFrame(MetalKind::Smooth, true, s), po));
        groups[5].verdicts.push_back(tarvel::pipeline::evaluatePresence(tarvel::testkit::metalFrame(MetalKind::Textured, false, s), po));
        groups[6].verdicts.push_back(tarvel::pipeline::evaluatePresence(tarvel::testkit::metalFrame(MetalKind::Textured, true, s), po));
        const tarvel::bench::GeneratedFrame g = tarvel::bench::generateFrame(fo, i);
        // The generator decides whether frame i carries a symbol, so groups 7 and 8 together hold
        // `count` frames, but their split is known only afterwards.
        groups[g.uin.empty() ? 8 : 7].verdicts.push_back(timed(g.image));
        for (size_t c = 0; c < std::size(cases); ++c) {
            // The copy differs from the base options only in the case, so each case is drawn with
            // the same seed and index as the plain frame.
            tarvel::bench::FrameSetOptions co = fo;
            co.frameCase = cases[c];
            const tarvel::bench::GeneratedFrame cg = tarvel::bench::generateFrame(co, i);
            // A symbol case drops the frames that came out without a symbol, so its n can be below
            // `count`; decoy frames are all kept.
            if (cases[c] == FrameCase::Decoys || !cg.uin.empty()) groups[9 + c].verdicts.push_back(timed(cg.image));
        }
        if ((i + 1) % 50 == 0) std::fprintf(stderr, "  %d/%d\n", i + 1, count);
    }

    std::printf("texture measure (deviation of the most textured tile), threshold %.1f\n", po.minStdP90);
    std::printf("%-26s %5s %6s %6s %6s %6s %6s %6s  verdicts\n", "frames", "n", "min", "p1", "p10", "median", "p99", "max");
    std::vector<float> flatMax, metalMin;
    for (const Group& g : groups) {
        std::vector<float> v;
        std::map<std::string, int> codes;
        for (const auto& x : g.verdicts) {
            v.push_back(x.stdP90);
            ++codes[tarvel::pipeline::presenceVerdictText(x.code)];
        }
        std::printf("%-26s %5zu %6.2f %6.2f %6.2f %6.2f %6.2f %6.2f ", g.name.c_str(), v.size(), quantile(v, 0), quantile(v, 0.01),
                    quantile(v, 0.1), quantile(v, 0.5), quantile(v, 0.99), quantile(v, 1));
        for (const auto& [c, n] : codes) std::printf(" %s %d", c.c_str(), n);
        std::printf("\n");
    }
    std::printf("\nthreshold  flat passed  symbol frames rejected (kit, recognition set, cases)  metal without symbol rejected\n");
    // Each threshold is applied to the stored measure alone; the verdict codes, which belong to
    // the configured options, play no part here.
    for (float t : {2.f, 3.f, 4.f, 5.f, 5.5f, 6.f, 6.5f, 7.f, 8.f, 10.f, 12.f, 16.f, 22.f}) {
        int flatPassed = 0, flatN = 0, symRejected = 0, symN = 0, bareRejected = 0, bareN = 0;
        for (size_t gi = 0; gi < groups.size(); ++gi) {
            // With five cases this selects groups 9 to 12 and leaves 13, the decoys, to the bare
            // side together with 3, 5 and 8.
            const bool symbol = gi == 4 || gi == 6 || gi == 7 || (gi >= 9 && gi < 9 + std::size(cases) - 1);
            for (const auto& x : groups[gi].verdicts) {
                // A measure equal to the threshold passes. The bool then adds 0 or 1 to the
                // counters below.
                const bool pass = x.stdP90 >= t;
                if (groups[gi].flat) {
                    ++flatN;
                    flatPassed += pass;
                } else if (symbol) {
                    ++symN;
                    symRejected += !pass;
                } else {
                    ++bareN;
                    bareRejected += !pass;
                }
            }
        }
        std::printf("%9.1f  %5d/%-5d  %5d/%-5d                                            %5d/%-5d\n", t, flatPassed, flatN, symRejected,
                    symN, bareRejected, bareN);
    }
    // Sorting in place is what makes the two direct index reads below a median and a p95; for 1200
    // samples they are entries 600 and 1140.
    std::sort(gateUs.begin(), gateUs.end());
    if (!gateUs.empty())
        std::printf("\ngate time on %zu frames of 1280x720: median %.0f us, p95 %.0f us (processor time, one thread)\n", gateUs.size(),
                    gateUs[gateUs.size() / 2], gateUs[gateUs.size() * 95 / 100]);
    return 0;
}
