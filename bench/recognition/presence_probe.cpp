// presence_probe: runs the presence gate alone over a folder of frames and prints, per frame, what it
// looked at on the way to its verdict, then the texture measure of the passed and rejected frames
// with a symbol and of the empty frames side by side.
//
//   presence_probe FOLDER [--csv FILE] [--limit N] [--option KEY=JSON ...] [--quiet]
//
// The folder holds the frames and a `labels.csv` whose first two columns are `file,uin` (uin empty
// for a frame without a symbol); the columns `size`, `polarity` and `pitch_px` are used when present.
// Options start from the application's defaults, as the pipeline reads them.

#include "labels.h"
#include "pipeline/default_params.h"
#include "pipeline/presence_gate.h"

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using tarvel::pipeline::PresenceOptions;
using tarvel::pipeline::PresenceTrace;
using tarvel::pipeline::PresenceVerdict;

// Measures each labelled frame twice with the presence gate, once as configured and once without
// the disc search, and keeps the label row, verdict and trace together. Detail lines are printed
// while the frames are read; the comparison follows once all of them are in. It splits the results
// into passed, rejected and empty groups that point into the stored list, then breaks the rejected
// symbol frames down by measure, class and pitch. Bad arguments end with exit code 2, an exception
// during the measurement with 1.
struct Measured {
    tarvel::bench::Frame row;
    PresenceVerdict verdict;
    PresenceTrace trace;
    float p90NoDisc = 0.f;  // the same frame with the disc search off
};

// Works on its own copy, so the caller's order survives the sort. An empty list gives 0, which
// lets a group without frames print a row of zeros.
float quantile(std::vector<float> v, double q) {
    if (v.empty()) return 0.f;
    std::sort(v.begin(), v.end());
    // Rounds to the nearest rank: for 10 values and q = 0.25, 0.25 * 9 + 0.5 = 2.75 picks index 2,
    // the third smallest.
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

// Each frame contributes one texture measure, itself called p90, and the columns are quantiles of
// that measure across the group. The column headed p90 is therefore the 90th percentile of the
// frames' p90 values.
void printGroup(const char* name, const std::vector<const Measured*>& group, float threshold) {
    std::vector<float> p90s, noDisc;
    int circleUsed = 0, circleFound = 0, restricted = 0, textured = 0;
    for (const Measured* m : group) {
        p90s.push_back(m->verdict.stdP90);
        noDisc.push_back(m->p90NoDisc);
        if (m->verdict.circleUsed) ++circleUsed;
        // Found and used are counted apart: the trace tells whether a ring has a radius, the
        // verdict whether the gate worked with it.
        if (m->trace.circle.r > 0.f) ++circleFound;
        if (!m->trace.circleSearched) ++restricted;
        // Tiles are summed over the whole group and divided by its frames when printed: three
        // frames with 2, 0 and 4 such tiles give 2.00.
        for (float t : m->trace.tiles)
            if (t >= threshold) ++textured;
    }
    std::printf("%-22s n=%4zu  p90 min %5.1f  p10 %5.1f  p25 %5.1f  median %5.1f  p75 %5.1f  p90 %5.1f  max %5.1f\n", name,
                group.size(), quantile(p90s, 0), quantile(p90s, 0.1), quantile(p90s, 0.25), quantile(p90s, 0.5),
                quantile(p90s, 0.75), quantile(p90s, 0.9), quantile(p90s, 1));
    std::printf("%-22s        disc used %d, ring found %d, region restricted (no disc search) %d, "
                "tiles at/above threshold %.2f per frame; p90 with the disc search off: median %.1f\n",
                "", circleUsed, circleFound, restricted,
                group.empty() ? 0.0 : static_cast<double>(textured) / static_cast<double>(group.size()),
                quantile(noDisc, 0.5));
}

}  // namespace

int main(int argc, char** argv) {
    std::string folder, csv;
    // A negative limit means all rows; 0 measures none, and that is also what atoi makes of text
    // that is no number.
    int limit = -1;
    bool quiet = false;
    nlohmann::json options = tarvel::pipeline::defaultPipelineParams();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that lacks its value matches no branch, and its leading dash keeps it from
        // being taken as the folder, so it ends in the usage message.
        const bool hasValue = i + 1 < argc;
        if (arg == "--csv" && hasValue) csv = argv[++i];
        else if (arg == "--limit" && hasValue) limit = std::atoi(argv[++i]);
        else if (arg == "--quiet") quiet = true;
        else if (arg == "--option" && hasValue) {
            const std::string o = argv[++i];
            // Only the first '=' separates, so the value may contain more of them:
            // "presence_min_std_p90=8" splits at index 20 into the key and the number 8.
            const size_t eq = o.find('=');
            // With exceptions turned off, malformed JSON comes back as a discarded value, which
            // the check below reports. Text must carry JSON quotes: KEY="abc" parses, KEY=abc does
            // not.
            const nlohmann::json value =
                eq == std::string::npos ? nlohmann::json() : nlohmann::json::parse(o.substr(eq + 1), nullptr, false);
            if (eq == std::string::npos || eq == 0 || value.is_discarded()) {
                std::fprintf(stderr, "presence_probe: option '%s' is not KEY=JSON\n", o.c_str());
                return 2;
            }
            // The whole key names one top-level entry, added or replaced. When a key is given
            // twice, the later one wins.
            options[o.substr(0, eq)] = value;
        } else if (folder.empty() && !arg.empty() && arg[0] != '-') folder = arg;
        else {
            std::fprintf(stderr, "usage: presence_probe FOLDER [--csv FILE] [--limit N] [--option KEY=JSON] [--quiet]\n");
            return 2;
        }
    }
    if (folder.empty()) {
        std::fprintf(stderr, "usage: presence_probe FOLDER [--csv FILE] [--limit N] [--option KEY=JSON] [--quiet]\n");
        return 2;
    }
    if (csv.empty()) csv = folder + "/labels.csv";

    try {
        const PresenceOptions gate = tarvel::pipeline::readPresenceOptions(options);
        // The copy differs in this one switch, so any gap between the two p90 values of a frame
        // comes from the disc search.
        PresenceOptions noDisc = gate;
        noDisc.circleEnabled = false;
        std::vector<tarvel::bench::Frame> rows = tarvel::bench::readLabels(csv);
        if (limit >= 0 && static_cast<size_t>(limit) < rows.size()) rows.resize(static_cast<size_t>(limit));

        if (!quiet)
            std::printf("file uin size pol pitch | roi x,y,w,h cover | view wxh -> grid | disc_search ring x,y,r "
                        "outside_p90 disc_used | tiles >=thr max | p90 p90_nodisc mean verdict\n");
        std::vector<Measured> all;
        for (const tarvel::bench::Frame& row : rows) {
            const cv::Mat frame = cv::imread(folder + "/" + row.file, cv::IMREAD_COLOR);
            if (frame.empty()) {
                // A frame that cannot be read is reported and left out of every group and count;
                // the run goes on.
                std::fprintf(stderr, "presence_probe: cannot read %s\n", row.file.c_str());
                continue;
            }
            Measured m;
            m.row = row;
            // Only this call fills the trace; the second one goes without, so the trace keeps
            // describing the configured gate.
            m.verdict = tarvel::pipeline::evaluatePresence(frame, gate, &m.trace);
            m.p90NoDisc = tarvel::pipeline::evaluatePresence(frame, noDisc).stdP90;
            if (!quiet) {
                const cv::Rect& r = m.verdict.roi;
                // Share of the frame that the region covers: 640x360 in a 1280x720 frame gives
                // 0.250.
                const double cover = static_cast<double>(r.area()) / (static_cast<double>(frame.cols) * frame.rows);
                int textured = 0;
                float maxTile = 0.f;
                for (float t : m.trace.tiles) {
                    if (t >= gate.minStdP90) ++textured;
                    maxTile = std::max(maxTile, t);
                }
                std::printf("%s %s %s %s %.2f | %d,%d,%d,%d %.3f | %dx%d -> %d | %d %.1f,%.1f,%.1f %.1f %d | %d %d %.1f | "
                            "%.2f %.2f %.1f %s\n",
                            row.file.c_str(), row.uin.empty() ? "-" : "sym", row.truth.size.empty() ? "-" : row.truth.size.c_str(),
                            row.truth.polarity.empty() ? "-" : row.truth.polarity.c_str(), row.pitchPx, r.x, r.y, r.width, r.height,
                            cover, m.trace.viewSize.width, m.trace.viewSize.height, gate.grid,
                            m.trace.circleSearched ? 1 : 0, m.trace.circle.x, m.trace.circle.y, m.trace.circle.r,
                            m.trace.outsideP90, m.verdict.circleUsed ? 1 : 0, m.verdict.tilesUsed, textured, maxTile,
                            m.verdict.stdP90, m.p90NoDisc, m.verdict.discMean,
                            tarvel::pipeline::presenceVerdictText(m.verdict.code));
            }
            all.push_back(std::move(m));
        }

        // These hold addresses of elements of `all`, so `all` must not grow or be reordered from
        // here on.
        std::vector<const Measured*> passed, rejected, empty;
        std::map<std::string, std::pair<int, int>> byClass, byPitch;  // rejected, all
        for (const Measured& m : all) {
            // Any code other than kPresencePass counts as a rejection, whatever its reason.
            const bool pass = m.verdict.code == tarvel::pipeline::kPresencePass;
            // Frames without a symbol form one group whether they passed or not, and stay out of
            // the class and pitch counts.
            if (m.row.uin.empty()) {
                empty.push_back(&m);
                continue;
            }
            (pass ? passed : rejected).push_back(&m);
            const std::string cls = m.row.truth.size + " " + m.row.truth.polarity;
            // Lower edges are inclusive, so 7.0 falls in "7-10". The outer bands are open:
            // anything below 5 lands in "3-5", anything from 10 up in "10-14". As the map sorts
            // its keys as text, "10-14" is printed first.
            const char* band = m.row.pitchPx < 5 ? "3-5" : m.row.pitchPx < 7 ? "5-7" : m.row.pitchPx < 10 ? "7-10" : "10-14";
            byClass[cls].second++;
            byPitch[band].second++;
            if (!pass) {
                byClass[cls].first++;
                byPitch[band].first++;
            }
        }
        std::printf("\nthreshold %.1f, grid %d, tile %d, tile cover %.2f\n", gate.minStdP90, gate.grid, gate.tile,
                    gate.tileCover);
        printGroup("symbol, passed", passed, gate.minStdP90);
        printGroup("symbol, rejected", rejected, gate.minStdP90);
        printGroup("empty frames", empty, gate.minStdP90);

        std::vector<float> rej;
        for (const Measured* m : rejected) rej.push_back(m->verdict.stdP90);
        std::printf("\nrejected symbol frames by p90:");
        const float edges[] = {0, 6, 10, 14, 16, 18, 20, 21, 22};
        for (size_t b = 0; b + 1 < std::size(edges); ++b) {
            // Bins include their lower edge and exclude the upper one, so 14.0 is counted in
            // [14,16). A measure of 22 or more belongs to no bin, so the bins need not add up to
            // the number of rejected frames.
            const auto count = std::count_if(rej.begin(), rej.end(), [&](float p) { return p >= edges[b] && p < edges[b + 1]; });
            std::printf("  [%g,%g) %ld", edges[b], edges[b + 1], static_cast<long>(count));
        }
        std::printf("\nrejected by class:");
        for (const auto& [k, v] : byClass) std::printf("  %s %d/%d", k.c_str(), v.first, v.second);
        std::printf("\nrejected by pitch:");
        for (const auto& [k, v] : byPitch) std::printf("  %s px %d/%d", k.c_str(), v.first, v.second);
        std::printf("\n");
    } catch (const std::exception& e) {
        // Detail lines printed before the exception remain on stdout, but no group summary follows
        // them.
        std::fprintf(stderr, "presence_probe: %s\n", e.what());
        return 1;
    }
    return 0;
}
