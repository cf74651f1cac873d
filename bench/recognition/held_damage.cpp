// Held damaged symbols: clips of a symbol damaged beyond correction, held still under the
// microscope, through the pipeline worker with the application's default options. A damaged
// symbol must never yield a wrong UIN, however many nearly identical frames the camera delivers.
//
//   bench_held_damage [--clips N] [--frames N] [--jobs N] [--seed S] [--kinds flip,scratch,glare]
//                     [--models DIR] [--option KEY=JSON]... [--list] [--pictures DIR]
//
// Each clip is one frame of the recognition set's generator (a libdmtx symbol on polished metal,
// 14x14 and 8x32 in turn, both polarities, 3-14 px modules) whose symbol is damaged in more
// codewords than the hard decode corrects (at least 6; up to 12 and beyond the erasure capacity):
//   flip     6-12 codewords marked wrongly, 1-3 of their modules each flipped
//   scratch  straight scratches, bright or dark, 0.5-1.2 modules wide, across the data
//   glare    a saturating glare disc over part of the data
// The scene is still; every frame gets fresh sensor noise (and its own JPEG round trip when the
// frame's camera compresses). Frames go to a PipelineWorker one at a time at 30 frames a second of
// the pipeline's clock, as a camera delivers them to an idle worker. Exit status 1 when any clip
// gave a wrong UIN.
#include "app_pipeline.h"
#include "frame_set.h"
#include "kit/draws.h"
#include "option_override.h"

#include "dmdecode/profile.h"
#include "pipeline/pipeline_worker.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using tarvel::testkit::Draws;

constexpr int kDefaultClips = 500;
constexpr int kDefaultFrames = 60;
constexpr uint32_t kDefaultSeed = 40040;   // none of the recognition sets' or training's seeds
constexpr int64_t kFrameNs = 33333333;     // 30 frames a second
constexpr int64_t kBetweenClipsNs = 5000000000;  // the next item comes after the soft window has passed
constexpr int kEmptyEvery = 10;            // the generator's empty frames, skipped
constexpr int kMinDamaged = 6;             // one more than the hard decode corrects
constexpr int kMaxDamagedTarget = 12;
constexpr int kMaxStrokes = 10;            // scratches or glare growth steps before giving up on the target
constexpr double kGlareLevel = 600.0;      // added grey levels: saturates after any tint
constexpr std::chrono::microseconds kPollInterval{200};

struct Options {
    int clips = kDefaultClips;
    int frames = kDefaultFrames;
    int jobs = 1;
    uint32_t seed = kDefaultSeed;
    std::vector<std::string> kinds{"flip", "scratch", "glare"};
    std::string modelsDir = TARVEL_MODELS_DIR;
    std::vector<std::string> overrides;
    bool list = false;
    std::string pictures;  // folder for the first frame of every clip, when given
};

struct ClipOutcome {
    std::string kind;
    std::string size;
    std::string polarity;
    double pitchPx = 0.0;
    int damaged = 0;        // codewords whose modules were changed or hidden
    int foundFrames = 0;    // frames on which a symbol was registered
    int frontFrames = 0;    // frames the aligned front ended (detector score, presence gate, field)
    int rightFrames = 0;
    int wrongFrames = 0;
    int failedFrames = 0;   // process() threw
    int softCandidates = 0;
    int softConfirmed = 0;
    std::string wrongCode;  // the first wrong UIN and how it came
    std::string wrongHow;
    std::string rightHow;   // how the first right UIN came
};

int usage() {
    std::fprintf(stderr,
                 "usage: bench_held_damage [--clips N] [--frames N] [--jobs N] [--seed S] [--kinds flip,scratch,glare]\n"
                 "                         [--models DIR] [--option KEY=JSON]... [--list] [--pictures DIR]\n"
                 "  N clips (default %d) of a symbol damaged beyond correction, each held still for --frames frames\n"
                 "  (default %d), through the pipeline worker with the application's default options; --jobs clips at\n"
                 "  once, one pipeline each; --list prints one line per clip; --pictures writes each clip's first frame\n"
                 "  into DIR. Exit status 1 when a wrong UIN was read.\n",
                 kDefaultClips, kDefaultFrames);
    return 2;
}

std::vector<std::string> splitComma(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream in(s);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty()) out.push_back(item);
    return out;
}

// Module (r, c) -> codeword of the data region, -1 for the fixed pattern.
std::vector<int> codewordOfModule(const tarvel::dmdecode::Profile& p) {
    std::vector<int> map(static_cast<size_t>(p.rows * p.cols), -1);
    for (int i = 0; i < p.placementCount; ++i) {
        const auto& e = p.placement[i];
        map[static_cast<size_t>(e.row * p.cols + e.col)] = e.codeword;
    }
    return map;
}

const tarvel::dmdecode::Profile& profileOf(const tarvel::testkit::DmSymbol& sym) {
    return sym.rows == sym.cols ? tarvel::dmdecode::squareProfile() : tarvel::dmdecode::rectProfile();
}

// What a covered module reads as: -1 uncovered, 0 light metal, 1 a mark.
using Reads = std::vector<int>;

// Codewords with at least one covered module that reads otherwise than it was marked.
int damagedCodewords(const tarvel::testkit::DmSymbol& sym, const Reads& reads) {
    const std::vector<int> cw = codewordOfModule(profileOf(sym));
    std::vector<bool> hit(static_cast<size_t>(profileOf(sym).totalCodewords), false);
    for (size_t m = 0; m < reads.size(); ++m)
        if (reads[m] >= 0 && cw[m] >= 0 && (reads[m] == 1) != sym.modules[m]) hit[static_cast<size_t>(cw[m])] = true;
    return static_cast<int>(std::count(hit.begin(), hit.end(), true));
}

cv::Point2f moduleToFrame(const tarvel::testkit::RenderedSymbol& r, cv::Point2f offset, cv::Point2d p) {
    const cv::Matx33d H(reinterpret_cast<const double*>(r.homography.data));
    const cv::Vec3d v = H * cv::Vec3d(p.x, p.y, 1.0);
    return cv::Point2f(static_cast<float>(v[0] / v[2]), static_cast<float>(v[1] / v[2])) + offset;
}

double pitchOf(const tarvel::testkit::RenderedSymbol& r) {
    const cv::Point2f d = r.moduleCentres[1] - r.moduleCentres[0];
    return std::hypot(d.x, d.y);
}

// The damage of one clip, drawn from its own stream; `damaged` receives the codeword count.
tarvel::bench::SymbolDamage makeDamage(const std::string& kind, Draws& d, int& damaged) {
    tarvel::bench::SymbolDamage damage;
    const int target = kMinDamaged + d.below(kMaxDamagedTarget - kMinDamaged + 1);
    if (kind == "flip") {
        damage.editSymbol = [&d, &damaged, target](tarvel::testkit::DmSymbol& sym) {
            const auto& p = profileOf(sym);
            std::vector<int> cws(static_cast<size_t>(p.totalCodewords));
            std::iota(cws.begin(), cws.end(), 0);
            for (size_t i = cws.size() - 1; i > 0; --i) std::swap(cws[i], cws[static_cast<size_t>(d.below(static_cast<int>(i) + 1))]);
            for (int k = 0; k < target; ++k) {
                std::vector<int> bits{0, 1, 2, 3, 4, 5, 6, 7};
                const int flips = 1 + d.below(3);
                for (int b = 0; b < flips; ++b) {
                    std::swap(bits[static_cast<size_t>(b)], bits[static_cast<size_t>(b + d.below(8 - b))]);
                    const auto& e = p.placement[cws[static_cast<size_t>(k)] * 8 + bits[static_cast<size_t>(b)]];
                    const size_t m = static_cast<size_t>(e.row * sym.cols + e.col);
                    sym.modules[m] = !sym.modules[m];
                }
            }
            damaged = target;
        };
    } else if (kind == "scratch") {
        damage.afterMarks = [&d, &damaged, target](cv::Mat& grey, const tarvel::testkit::DmSymbol& sym,
                                                   const tarvel::testkit::RenderedSymbol& r, cv::Point2f offset, bool lightMarks) {
            // Each scratch is straight in module space; a module whose centre it covers reads as the
            // scratch: a dark groove like a dark mark, a polished bright one like light metal.
            Reads reads(sym.modules.size(), -1);
            const double pitch = pitchOf(r);
            for (int s = 0; s < kMaxStrokes && damaged < target; ++s) {
                const bool dark = d.chance(0.5);
                const double width = d.uniform(0.5, 1.2);  // modules
                const cv::Point2d at(d.uniform(1.0, sym.cols - 1.0), d.uniform(1.0, sym.rows - 1.0));
                const double ang = d.uniform(0.0, CV_PI);
                const cv::Point2d dir(std::cos(ang), std::sin(ang));
                const double reach = 0.6 * std::hypot(sym.rows, sym.cols);  // a little past the symbol
                const cv::Point2f a = moduleToFrame(r, offset, at - reach * dir), b = moduleToFrame(r, offset, at + reach * dir);
                const int thick = std::max(1, static_cast<int>(std::lround(width * pitch)));
                cv::Mat mask(grey.size(), CV_32F, cv::Scalar(0));
                cv::line(mask, a, b, cv::Scalar(1.0), thick, cv::LINE_AA);
                if (dark) grey = grey.mul(1.0 - 0.8 * mask);
                else grey += mask * d.uniform(120.0, 220.0);
                const int looks = dark != lightMarks ? 1 : 0;
                for (int row = 0; row < sym.rows; ++row)
                    for (int col = 0; col < sym.cols; ++col) {
                        const cv::Point2d c(col + 0.5 - at.x, row + 0.5 - at.y);
                        if (std::abs(c.x * dir.y - c.y * dir.x) < 0.4 * width) reads[static_cast<size_t>(row * sym.cols + col)] = looks;
                    }
                damaged = damagedCodewords(sym, reads);
            }
        };
    } else if (kind == "glare") {
        damage.afterMarks = [&d, &damaged, target](cv::Mat& grey, const tarvel::testkit::DmSymbol& sym,
                                                   const tarvel::testkit::RenderedSymbol& r, cv::Point2f offset, bool lightMarks) {
            // Saturated, every module reads alike: as light metal under dark marks, as a mark under
            // light ones. The disc grows until it hides enough codewords.
            const cv::Point2d at(d.uniform(2.0, sym.cols - 2.0), d.uniform(2.0, sym.rows - 2.0));
            double radius = d.uniform(1.5, 2.5);
            for (int s = 0;; ++s) {
                Reads reads(sym.modules.size(), -1);
                for (int row = 0; row < sym.rows; ++row)
                    for (int col = 0; col < sym.cols; ++col)
                        if (std::hypot(col + 0.5 - at.x, row + 0.5 - at.y) < radius)
                            reads[static_cast<size_t>(row * sym.cols + col)] = lightMarks ? 1 : 0;
                damaged = damagedCodewords(sym, reads);
                if (damaged >= target || s + 1 == kMaxStrokes) break;
                radius += 0.5;
            }
            constexpr int kOutline = 48;
            std::vector<cv::Point> disc;
            for (int i = 0; i < kOutline; ++i) {
                const double t = 2.0 * CV_PI * i / kOutline;
                disc.push_back(moduleToFrame(r, offset, at + radius * cv::Point2d(std::cos(t), std::sin(t))));
            }
            cv::Mat mask(grey.size(), CV_32F, cv::Scalar(0));
            cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{disc}, cv::Scalar(1.0), cv::LINE_AA);
            cv::GaussianBlur(mask, mask, cv::Size(0, 0), std::max(1.0, 0.4 * pitchOf(r)));
            grey += mask * kGlareLevel;
        };
    } else {
        throw std::invalid_argument("unknown damage kind '" + kind + "' (flip, scratch, glare)");
    }
    return damage;
}

double metric(const tarvel::Result& r, const char* key) {
    const auto it = r.metrics.find(key);
    return it == r.metrics.end() ? 0.0 : it->second;
}

// One clip held still through the worker; `nowNs` is the pipeline's clock.
ClipOutcome runClip(const Options& o, int clip, tarvel::pipeline::PipelineWorker& worker, const nlohmann::json& options,
                    std::atomic<int64_t>& nowNs, int32_t& frameIndex) {
    ClipOutcome out;
    out.kind = o.kinds[static_cast<size_t>(clip) % o.kinds.size()];
    Draws damageDraws(o.seed ^ 0x5bd1e995u, static_cast<uint32_t>(clip));
    tarvel::bench::SymbolDamage damage = makeDamage(out.kind, damageDraws, out.damaged);
    tarvel::bench::FrameSetOptions fo;
    fo.seed = o.seed;
    tarvel::bench::Exposure exposure;
    const int index = clip + clip / (kEmptyEvery - 1);  // the generator's frames with a symbol
    const tarvel::bench::GeneratedFrame g = tarvel::bench::generateFrame(fo, index, damage, &exposure);
    out.size = g.size;
    out.polarity = g.polarity;
    out.pitchPx = g.pitchPx;

    Draws noise(o.seed + 1, static_cast<uint32_t>(clip));
    nowNs += kBetweenClipsNs;
    cv::Mat next = exposeScene(exposure, noise.next());
    if (!o.pictures.empty()) {
        char name[48];
        std::snprintf(name, sizeof name, "/clip_%04d_%s.png", clip, out.kind.c_str());
        cv::imwrite(o.pictures + name, next);
    }
    for (int f = 0; f < o.frames; ++f) {
        nowNs += kFrameNs;
        tarvel::pipeline::PipelineJob job;
        job.input.image = std::make_shared<cv::Mat>(std::move(next));
        job.input.timestampMs = nowNs / 1000000;
        job.input.frameIndex = frameIndex++;
        job.options = options;
        worker.submit(std::move(job));
        if (f + 1 < o.frames) next = exposeScene(exposure, noise.next());  // while the worker reads this one
        std::optional<tarvel::pipeline::WorkerResult> wr;
        while (!(wr = worker.tryPopResult())) std::this_thread::sleep_for(kPollInterval);
        if (wr->failed || !wr->result) {
            ++out.failedFrames;
            if (out.failedFrames == 1) std::fprintf(stderr, "clip %d frame %d failed: %s\n", clip, f, wr->error.c_str());
            continue;
        }
        const tarvel::Result& r = *wr->result;
        if (r.found) ++out.foundFrames;
        if (r.alignedFront && !r.alignedFront->failStage.empty()) ++out.frontFrames;
        out.softCandidates += static_cast<int>(metric(r, "dp.soft_candidate"));
        out.softConfirmed += static_cast<int>(metric(r, "dp.soft_confirmed"));
        if (!r.valid) continue;
        char how[160];
        std::snprintf(how, sizeof how, "frame %d route %s corrected %d erasures %d", f, r.route.c_str(), r.rsCorrected, r.rsErasures);
        if (r.code == g.uin) {
            if (out.rightFrames++ == 0) out.rightHow = how;
            continue;
        }
        if (out.wrongFrames++ == 0) {
            out.wrongCode = r.code;
            out.wrongHow = how;
        }
    }
    return out;
}

struct Tally {
    int clips = 0, frames = 0, front = 0, found = 0, softCandidates = 0, softConfirmed = 0, rightClips = 0, wrongClips = 0, wrongFrames = 0,
        failed = 0;
    std::vector<int> damaged;
    void add(const ClipOutcome& c, int framesPerClip) {
        ++clips;
        frames += framesPerClip;
        found += c.foundFrames;
        front += c.frontFrames;
        softCandidates += c.softCandidates;
        softConfirmed += c.softConfirmed;
        rightClips += c.rightFrames > 0;
        wrongClips += c.wrongFrames > 0;
        wrongFrames += c.wrongFrames;
        failed += c.failedFrames;
        damaged.push_back(c.damaged);
    }
};

void printTally(const std::string& name, Tally t) {
    std::sort(t.damaged.begin(), t.damaged.end());
    const int lo = t.damaged.empty() ? 0 : t.damaged.front(), hi = t.damaged.empty() ? 0 : t.damaged.back();
    const int mid = t.damaged.empty() ? 0 : t.damaged[t.damaged.size() / 2];
    std::printf("%-16s %6d %8d/%d/%-4d %7.1f%% %7.1f%% %8d %8d %7d %7d %8d\n", name.c_str(), t.clips, lo, mid, hi,
                t.frames ? 100.0 * t.front / t.frames : 0.0, t.frames ? 100.0 * t.found / t.frames : 0.0, t.softCandidates, t.softConfirmed, t.rightClips, t.wrongClips,
                t.wrongFrames);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string a = argv[i];
            auto value = [&]() -> std::string {
                if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
                return argv[++i];
            };
            if (a == "--clips") o.clips = std::stoi(value());
            else if (a == "--frames") o.frames = std::stoi(value());
            else if (a == "--jobs") o.jobs = std::max(1, std::stoi(value()));
            else if (a == "--seed") o.seed = static_cast<uint32_t>(std::stoul(value()));
            else if (a == "--kinds") o.kinds = splitComma(value());
            else if (a == "--models") o.modelsDir = value();
            else if (a == "--option") o.overrides.push_back(value());
            else if (a == "--list") o.list = true;
            else if (a == "--pictures") o.pictures = value();
            else return usage();
        }
        if (o.kinds.empty() || o.clips < 1 || o.frames < 1) return usage();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return usage();
    }
    cv::setNumThreads(1);

    nlohmann::json options = tarvel::bench::applicationOptions();
    options["perf_timings"] = true;  // the soft confirmation's counters; timers decide nothing
    std::string overrides;
    try {
        for (const std::string& ov : o.overrides) {
            tarvel::bench::applyOptionOverride(options, ov);
            overrides += ", " + ov;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }

    std::vector<ClipOutcome> outcomes(static_cast<size_t>(o.clips));
    std::atomic<int> nextClip{0}, done{0};
    std::mutex errorMutex;  // guards firstError
    std::string firstError, models;
    const auto start = std::chrono::steady_clock::now();
    auto work = [&](int job) {
        try {
            std::string used;
            auto pipeline = tarvel::bench::buildApplicationPipeline(o.modelsDir, used);
            std::atomic<int64_t> nowNs{0};
            pipeline->setClock([&nowNs] { return nowNs.load(); });
            tarvel::pipeline::PipelineWorker worker(pipeline.get());
            worker.start();
            if (job == 0) models = used;
            int32_t frameIndex = 0;
            for (int c = nextClip++; c < o.clips; c = nextClip++) {
                outcomes[static_cast<size_t>(c)] = runClip(o, c, worker, options, nowNs, frameIndex);
                const int n = ++done;
                if (n % 50 == 0) std::fprintf(stderr, "%d/%d clips\n", n, o.clips);
            }
            worker.stop();
        } catch (const std::exception& e) {
            const std::lock_guard<std::mutex> lock(errorMutex);
            if (firstError.empty()) firstError = e.what();
            nextClip = o.clips;
        }
    };
    std::vector<std::thread> threads;
    for (int j = 1; j < o.jobs; ++j) threads.emplace_back(work, j);
    work(0);
    for (auto& t : threads) t.join();
    if (!firstError.empty()) {
        std::fprintf(stderr, "bench_held_damage: %s\n", firstError.c_str());
        return 2;
    }
    const double elapsedS = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::printf("held damaged symbols: %d clips x %d frames, seed %u, %d jobs; DetectorPipeline through PipelineWorker, "
                "application defaults%s\n  models:%s\n\n",
                o.clips, o.frames, static_cast<unsigned>(o.seed), o.jobs, overrides.c_str(), models.c_str());
    std::map<std::string, Tally> byKind, bySize;
    Tally all;
    for (size_t c = 0; c < outcomes.size(); ++c) {
        const ClipOutcome& x = outcomes[c];
        byKind[x.kind].add(x, o.frames);
        bySize[x.size + " " + x.polarity].add(x, o.frames);
        all.add(x, o.frames);
        if (o.list)
            std::printf("clip %4zu %-7s %-5s %-5s %5.2f px damaged %2d front %2d found %2d right %2d wrong %2d soft %d/%d\n", c, x.kind.c_str(),
                        x.size.c_str(), x.polarity.c_str(), x.pitchPx, x.damaged, x.frontFrames, x.foundFrames, x.rightFrames, x.wrongFrames,
                        x.softCandidates, x.softConfirmed);
    }
    if (o.list) std::printf("\n");
    std::printf("%-16s %6s %15s %8s %8s %8s %8s %7s %7s %8s\n", "", "clips", "cw damaged", "ended by", "found", "soft", "soft",
                "right", "wrong", "wrong");
    std::printf("%-16s %6s %15s %8s %8s %8s %8s %7s %7s %8s\n", "", "", "min/med/max", "front", "frames", "cand.", "conf.", "clips",
                "clips", "frames");
    for (const auto& [k, t] : byKind) printTally(k, t);
    for (const auto& [k, t] : bySize) printTally(k, t);
    printTally("all", all);
    for (size_t c = 0; c < outcomes.size(); ++c)
        if (outcomes[c].wrongFrames > 0)
            std::printf("WRONG clip %zu (%s, %s %s, %d codewords damaged): %s on %d frames, first at %s\n", c, outcomes[c].kind.c_str(),
                        outcomes[c].size.c_str(), outcomes[c].polarity.c_str(), outcomes[c].damaged, outcomes[c].wrongCode.c_str(),
                        outcomes[c].wrongFrames, outcomes[c].wrongHow.c_str());
    for (size_t c = 0; c < outcomes.size(); ++c)
        if (outcomes[c].rightFrames > 0)
            std::printf("right clip %zu (%s, %s %s, %d codewords damaged): on %d frames, first at %s\n", c, outcomes[c].kind.c_str(),
                        outcomes[c].size.c_str(), outcomes[c].polarity.c_str(), outcomes[c].damaged, outcomes[c].rightFrames,
                        outcomes[c].rightHow.c_str());
    if (all.failed > 0) std::printf("frames that failed in the pipeline: %d\n", all.failed);
    std::printf("SUMMARY held_damage clips=%d frames=%d wrong_clips=%d wrong_frames=%d right_clips=%d soft_candidates=%d "
                "soft_confirmed=%d elapsed=%.0fs\n",
                all.clips, all.frames, all.wrongClips, all.wrongFrames, all.rightClips, all.softCandidates, all.softConfirmed, elapsedS);
    return all.wrongClips > 0 ? 1 : 0;
}
