// End-to-end recognition benchmark: every reader on every frame of a folder, one thread, one core.
//
//   bench_recognition                          generate the quick set in the build folder and measure it
//   bench_recognition FOLDER [--csv FILE]      measure any folder of frames with a `file,uin` CSV
//
// Per reader: decode rate (frames with the right UIN / frames with a symbol), wrong UINs, false
// positives on empty frames, median and p95 time per frame; one summary line per reader at the end.
#include "frame_set.h"
#include "labels.h"
#include "readers.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tarvel::bench::FrameReader;
using tarvel::bench::Frame;
using tarvel::bench::readLabels;

// Scores every selected reader on every frame against the labelled UIN and times each read. The
// arguments become one set of options, a label file is chosen or generated, and the main loop then
// reads frame by frame, handing the same image to each reader in turn. All results are kept in
// vectors parallel to the list of readers, so the index r means the same reader everywhere. What a
// reader says about its last read is fetched right after that read, before the next frame replaces
// it. The report is printed from the collected tallies once the loop is done.
constexpr int kQuickSetFrames = 60;
constexpr int kDefaultDmtxShrink = 1;      // full resolution: at 2 the smallest modules fall under 2 px
constexpr int kDefaultDmtxTimeoutMs = 500;  // libdmtx stops searching a frame after this
constexpr int kProgressEvery = 100;

// Pitch bands of the breakdown, frame pixels per module.
const std::vector<double> kPitchBands{3.0, 5.0, 7.0, 10.0, 14.01};

// Empty strings carry meaning here: without `csv` the label file is derived from the folder or
// generated, without `folder` frames are looked up beside the CSV, and without `dumpPath` there is
// neither a dump nor a diagnosis by the pipeline.
struct Options {
    std::string folder;
    std::string csv;
    // The order of the names is the order in which the readers run and appear in the report.
    std::string readers = "pipeline,zxing,dmtx";
    std::string modelsDir = TARVEL_MODELS_DIR;
    // 0 or less means all frames.
    int limit = 0;
    int dmtxShrink = kDefaultDmtxShrink;
    int dmtxTimeoutMs = kDefaultDmtxTimeoutMs;
    bool softConfirm = true;
    std::vector<std::string> pipelineOptions;  // "key=json value" over the pipeline's defaults
    bool pin = false;
    std::string dumpPath;  // one JSON line per frame and reader that can say where it stopped
    bool listFrames = false;  // one line per frame: what each reader read
    bool stageTimes = false;  // the pipeline times its stages and the report breaks its time down
};

// An empty code means nothing was read, and that includes a read that ended in an exception.
struct Outcome {
    std::string code;
    double ms = 0.0;      // processor time of the whole process (every thread), milliseconds
    double wallMs = 0.0;  // elapsed time, milliseconds
};

int usage() {
    std::fprintf(stderr,
                 "usage: bench_recognition [FOLDER] [--csv FILE] [--readers pipeline,zxing,dmtx] [--models DIR]\n"
                 "                         [--limit N] [--dmtx-shrink N] [--dmtx-timeout MS] [--no-soft-confirm] [--pin]\n"
                 "                         [--option KEY=JSON]...   (pipeline options over the application defaults)\n"
                 "                         [--dump FILE]   (one JSON line per frame: where the pipeline stopped, against the truth)\n"
                 "                         [--frames]      (one line per frame: what each reader read)\n"
                 "                         [--stages]      (the pipeline's time per frame broken down by stage)\n"
                 "  FOLDER holds the frames and labels.csv (columns file,uin; uin empty for an empty frame).\n"
                 "  Without FOLDER a %d-frame set (seed %u) is generated in %s and measured.\n",
                 kQuickSetFrames, static_cast<unsigned>(tarvel::bench::kValidationSeed), TARVEL_BENCH_WORK_DIR);
    return 2;
}

// Keeps the process on one core (--pin). Every reader runs on this thread alone anyway, and the
// times are processor times, so pinning only matters on an idle machine; on a loaded one it would
// leave libdmtx, whose budget is elapsed time, with less of the processor.
void pinToOneCore() {
    // The search starts from the processors the process may already use and takes the lowest: if
    // only 4 to 7 are allowed, it picks 4. If the set cannot be queried, the run simply goes on
    // unpinned.
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &set)) continue;
        // The set is reused for the single chosen processor. That is fine inside the loop because
        // the function returns in this same pass, whether or not pinning worked.
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        if (sched_setaffinity(0, sizeof set, &set) == 0) std::printf("pinned to cpu %d\n", cpu);
        return;
    }
}

// Processor time of the process: on a shared, loaded machine it still tells what one frame costs on
// one core, where elapsed time also counts the waits for a core.
double processCpuMs() {
    // Adds up all threads of the process, so a read that uses several threads can show more
    // processor time than elapsed time.
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    // Nearest rank without interpolation: for 60 frames, p95 is 0.95 * 59 + 0.5 = 56.55, so index
    // 56, the fourth largest. The cap keeps the index on the last element.
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}

// Each frame is either a symbol or an empty one, so symbols + empties equals the number of times
// kept. Decoded and wrong may add up to less than symbols; the rest are frames on which nothing
// was read.
struct Tally {
    int symbols = 0, decoded = 0, wrong = 0, empties = 0, falsePositives = 0;
    std::vector<double> ms, wallMs;

    void add(const Frame& f, const Outcome& o) {
        ms.push_back(o.ms);
        wallMs.push_back(o.wallMs);
        // Empty frames never enter the decode rate; any text read from one is a false positive,
        // not a wrong read.
        if (f.uin.empty()) {
            ++empties;
            if (!o.code.empty()) ++falsePositives;
        } else {
            ++symbols;
            if (o.code == f.uin) ++decoded;
            else if (!o.code.empty()) ++wrong;
        }
    }
    // Percent of symbol frames: 45 of 60 gives 75.0. A tally without symbol frames gives 0 instead
    // of dividing by zero.
    double rate() const { return symbols ? 100.0 * decoded / symbols : 0.0; }
};

// Picks the first band whose upper edge lies above the pitch: 7.0 belongs to 7-10, and 14.0 still
// to 10-14 because the last edge is 14.01. Anything below 3 joins the first band.
std::string pitchBand(double pitch) {
    for (size_t i = 0; i + 1 < kPitchBands.size(); ++i) {
        if (pitch < kPitchBands[i + 1]) {
            char buf[32];
            // The result is also a map key, and the padding to two places keeps the bands in
            // numeric order: " 3" sorts before "10", where a bare "3" would come after it.
            std::snprintf(buf, sizeof buf, "pitch %2.0f-%2.0f px", kPitchBands[i], kPitchBands[i + 1]);
            return buf;
        }
    }
    return "pitch 14+ px";
}

// The rows come from the first reader's keys, so all readers must hold the same ones. The main
// loop ensures this by adding every frame to every reader's tallies, even when a read throws.
void printBreakdown(const char* title, const std::vector<std::string>& names, const std::vector<std::map<std::string, Tally>>& byKey) {
    if (byKey.empty() || byKey[0].empty()) return;
    std::printf("\n%-18s", title);
    for (const auto& n : names) std::printf(" %16s", n.c_str());
    std::printf("\n");
    for (const auto& [key, _] : byKey[0]) {
        std::printf("%-18s", key.c_str());
        for (size_t r = 0; r < names.size(); ++r) {
            // at() throws when a reader lacks the key, so a tally filled for only some of the
            // readers would end the report here.
            const Tally& t = byKey[r].at(key);
            char cell[48];
            std::snprintf(cell, sizeof cell, "%d/%d %.1f%%", t.decoded, t.symbols, t.rate());
            std::printf(" %16s", cell);
        }
        std::printf("\n");
    }
}

// A pipeline that is not built or cannot be set up is skipped with a message, and the other
// readers still run. An unknown name ends the whole run instead. Names must match exactly, without
// spaces: "pipeline, zxing" fails on " zxing".
std::vector<std::unique_ptr<FrameReader>> makeReaders(const Options& o) {
    std::vector<std::unique_ptr<FrameReader>> readers;
    std::stringstream ss(o.readers);
    std::string name;
    while (std::getline(ss, name, ',')) {
        if (name == "pipeline") {
            if (!tarvel::bench::detectorPipelineBuilt()) {
                std::printf("pipeline: skipped, the detector pipeline is not part of this build\n");
                continue;
            }
            try {
                // The pipeline is asked to keep its diagnosis only when a dump file was requested,
                // since nothing else in the report uses it.
                readers.push_back(tarvel::bench::makeDetectorPipelineReader(o.modelsDir, o.softConfirm, o.pipelineOptions,
                                                                            !o.dumpPath.empty(), o.stageTimes));
            } catch (const std::exception& e) {
                std::printf("pipeline: skipped, %s\n", e.what());
            }
        } else if (name == "zxing") {
            readers.push_back(tarvel::bench::makeZxingReader());
        } else if (name == "dmtx") {
            readers.push_back(tarvel::bench::makeDmtxReader(o.dmtxShrink, o.dmtxTimeoutMs));
        } else {
            throw std::runtime_error("unknown reader '" + name + "' (pipeline, zxing, dmtx)");
        }
    }
    return readers;
}

// Per stage: on how many frames it ran, its mean over every frame (so the means add up to the mean
// total), its median and p95 over the frames it ran on, and its share of the whole time. The stage
// timers measure elapsed time on the reading thread.
void printStageTimes(const std::string& name, size_t frameCount, const std::map<std::string, std::vector<double>>& stages) {
    if (stages.empty() || frameCount == 0) return;
    double total = 0.0;
    // The entry "9 total" supplies the whole that the shares refer to. Without it the total stays
    // 0 and each share prints as 0.0%.
    if (const auto it = stages.find("9 total"); it != stages.end())
        for (double v : it->second) total += v;
    std::printf("\n%s time by stage (elapsed ms, %zu frames)\n", name.c_str(), frameCount);
    std::printf("%-22s %7s %9s %10s %8s %7s\n", "stage", "frames", "mean_ms", "median_ms", "p95_ms", "share");
    // The map sorts by the full key, so the leading character of each key sets the order of the
    // rows.
    for (const auto& [stage, v] : stages) {
        double s = 0.0;
        for (double x : v) s += x;
        // substr(2) drops the two-character sort prefix, so "9 total" prints as "total"; a key
        // shorter than two characters would throw. The mean divides by all frames, the median does
        // not: a stage that took 6 ms on 10 of 60 frames shows a mean of 1.00 and a median of
        // 6.00.
        std::printf("%-22s %7zu %9.2f %10.2f %8.2f %6.1f%%\n", stage.substr(2).c_str(), v.size(),
                    s / static_cast<double>(frameCount), percentile(v, 0.5), percentile(v, 0.95),
                    total > 0.0 ? 100.0 * s / total : 0.0);
    }
}

int run(const Options& o) {
    // Comes before the readers are made, because threads started later inherit the affinity of the
    // thread that creates them.
    if (o.pin) pinToOneCore();
    // Keeps OpenCV's parallel loops on the calling thread, so that its work is not spread over
    // several cores.
    cv::setNumThreads(1);

    std::vector<Frame> frames = readLabels(o.csv);
    if (o.limit > 0 && static_cast<size_t>(o.limit) < frames.size()) frames.resize(static_cast<size_t>(o.limit));
    std::vector<std::unique_ptr<FrameReader>> readers = makeReaders(o);
    // Reached when the only reader asked for was skipped, or when the list is empty.
    if (readers.empty()) throw std::runtime_error("no reader to run");
    std::printf("frames: %zu from %s\n", frames.size(), o.csv.c_str());
    for (const auto& r : readers) std::printf("  %-10s %s\n", r->name().c_str(), r->setup().c_str());
    std::fflush(stdout);

    std::vector<Tally> totals(readers.size());
    std::vector<std::map<std::string, Tally>> byGroup(readers.size()), byPitch(readers.size());
    // Stages are counted apart for frames with and without a symbol, since stopping early is a
    // miss on the former and the right outcome on the latter.
    std::vector<std::map<std::string, int>> stagesSymbol(readers.size()), stagesEmpty(readers.size());
    std::vector<std::map<std::string, std::vector<double>>> stageMs(readers.size());
    std::vector<std::string> misreads;
    std::ofstream dump;
    // Opened before the first frame, so that a path that cannot be written stops the run before
    // any time goes into measuring.
    if (!o.dumpPath.empty()) {
        dump.open(o.dumpPath);
        if (!dump) throw std::runtime_error("cannot write " + o.dumpPath);
    }
    // A given folder wins over the CSV's own directory, so --csv may name a label file kept
    // elsewhere while its relative names still refer to the folder.
    const fs::path base = o.folder.empty() ? fs::path(o.csv).parent_path() : fs::path(o.folder);
    for (size_t i = 0; i < frames.size(); ++i) {
        const Frame& f = frames[i];
        const fs::path path = fs::path(f.file).is_absolute() ? fs::path(f.file) : base / f.file;
        const cv::Mat image = cv::imread(path.string(), cv::IMREAD_COLOR);
        // One unreadable frame ends the run; skipping it would make the rates refer to fewer
        // frames than the label file lists.
        if (image.empty()) throw std::runtime_error("cannot read frame " + path.string());
        if (o.listFrames) std::printf("%s  %s\n", f.file.c_str(), f.uin.empty() ? "(no symbol)" : f.uin.c_str());
        for (size_t r = 0; r < readers.size(); ++r) {
            Outcome out;
            // The image is already decoded from disk, so loading is not counted. The processor
            // clock is read first here and last below, so its interval encloses the elapsed one.
            const double cpu0 = processCpuMs();
            const auto t0 = std::chrono::steady_clock::now();
            try {
                out.code = readers[r]->read(image);
            } catch (const std::exception& e) {
                // The code stays empty, so a failed read counts as nothing read, and the time it
                // took still enters the statistics.
                std::fprintf(stderr, "%s on %s: %s\n", readers[r]->name().c_str(), f.file.c_str(), e.what());
            }
            out.wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            out.ms = processCpuMs() - cpu0;
            totals[r].add(f, out);
            if (const std::string stage = readers[r]->lastStage(); !stage.empty())
                ++(f.uin.empty() ? stagesEmpty : stagesSymbol)[r][stage];
            // Only stages that ran add a value, so the length of each list is the number of frames
            // on which the stage ran.
            for (const auto& [stage, ms] : readers[r]->lastStageTimes()) stageMs[r][stage].push_back(ms);
            if (!f.group.empty()) byGroup[r][f.group].add(f, out);
            // The pitch breakdown leaves out empty frames and frames without a known pitch, so its
            // symbol counts can add up to less than the total.
            if (!f.uin.empty() && f.pitchPx > 0.0) byPitch[r][pitchBand(f.pitchPx)].add(f, out);
            if (dump.is_open()) {
                // The reader gets the truth only now, after the read has been timed and scored, so
                // it cannot influence the result.
                const std::string diag = readers[r]->lastDiagnosis(f.truth);
                if (!diag.empty())
                    dump << "{\"file\":\"" << f.file << "\",\"reader\":\"" << readers[r]->name() << "\",\"size\":\""
                         << f.truth.size << "\",\"polarity\":\"" << f.truth.polarity << "\",\"pitch\":" << f.pitchPx
                         << ",\"angle\":" << f.truth.angleDeg << ",\"diag\":" << diag << "}\n";
            }
            if (o.listFrames) {
                const std::string stage = readers[r]->lastStage();
                // On an empty frame the expected UIN is the empty string, so any text that was
                // read is marked WRONG.
                const char* verdict = out.code.empty() ? "" : out.code == f.uin ? "  right" : "  WRONG";
                std::printf("    %-10s %-18s%s%s  %.1f ms\n", readers[r]->name().c_str(),
                            out.code.empty() ? "-" : out.code.c_str(), verdict,
                            out.code.empty() && !stage.empty() ? ("  stopped at " + stage).c_str() : "", out.ms);
                std::fflush(stdout);
            }
            // Catches wrong reads and false positives alike; the latter are listed with expected
            // ''.
            if (!out.code.empty() && out.code != f.uin)
                misreads.push_back(readers[r]->name() + " " + f.file + ": read '" + out.code + "', expected '" + f.uin + "'");
        }
        // Progress goes to stderr, so a report redirected from stdout stays free of it.
        if ((i + 1) % kProgressEvery == 0) std::fprintf(stderr, "  %zu/%zu frames\n", i + 1, frames.size());
    }

    std::vector<std::string> names;
    for (const auto& r : readers) names.push_back(r->name());
    std::printf("\ntimes per frame: processor time of the process (all threads), and elapsed time\n");
    std::printf("%-10s %7s %8s %8s %8s %6s %9s %10s %8s %11s %9s\n", "reader", "frames", "symbols", "decoded", "rate", "wrong",
                "fp/empty", "median_ms", "p95_ms", "wall_median", "wall_p95");
    for (size_t r = 0; r < readers.size(); ++r) {
        const Tally& t = totals[r];
        char fp[24];
        // Both counts are joined into one string so that the table can align them as a single
        // column.
        std::snprintf(fp, sizeof fp, "%d/%d", t.falsePositives, t.empties);
        std::printf("%-10s %7zu %8d %8d %7.1f%% %6d %9s %10.1f %8.1f %11.1f %9.1f\n", names[r].c_str(), t.ms.size(), t.symbols,
                    t.decoded, t.rate(), t.wrong, fp, percentile(t.ms, 0.5), percentile(t.ms, 0.95), percentile(t.wallMs, 0.5),
                    percentile(t.wallMs, 0.95));
    }
    printBreakdown("size, polarity", names, byGroup);
    printBreakdown("module pitch", names, byPitch);
    for (size_t r = 0; r < readers.size(); ++r) {
        // The two maps are told apart by address further down, so the loop must go over pointers
        // to the originals, not over copies.
        for (const auto* stages : {&stagesSymbol[r], &stagesEmpty[r]}) {
            if (stages->empty()) continue;
            std::printf("\n%s stages, frames %s:", names[r].c_str(), stages == &stagesSymbol[r] ? "with a symbol" : "without");
            for (const auto& [stage, n] : *stages) std::printf(" %s %d", stage.c_str(), n);
        }
    }
    std::printf("\n");
    // Passes the full number of frames, which the mean per stage needs as its divisor even for
    // stages that seldom ran.
    for (size_t r = 0; r < readers.size(); ++r) printStageTimes(names[r], frames.size(), stageMs[r]);
    if (!misreads.empty()) {
        std::printf("\nwrong reads and false positives:\n");
        for (const auto& m : misreads) std::printf("  %s\n", m.c_str());
    }
    std::printf("\n");
    for (size_t r = 0; r < readers.size(); ++r) {
        const Tally& t = totals[r];
        std::printf("SUMMARY %-10s decode %.1f%% (%d/%d)  wrong %d  fp %d/%d  median %.1f ms  p95 %.1f ms  (wall median %.1f ms)\n",
                    names[r].c_str(), t.rate(), t.decoded, t.symbols, t.wrong, t.falsePositives, t.empties,
                    percentile(t.ms, 0.5), percentile(t.ms, 0.95), percentile(t.wallMs, 0.5));
    }
    return 0;
}

// The quick set for `make bench`: made once per build folder, then reused.
std::string quickSet() {
    // Version, frame count and seed are all part of the name, so changing any of them leads to a
    // new folder instead of reusing a set that no longer matches.
    const fs::path folder = fs::path(TARVEL_BENCH_WORK_DIR) /
                            ("recognition_frames_v" + std::to_string(tarvel::bench::kFrameSetVersion) + "_" +
                             std::to_string(kQuickSetFrames) + "_" + std::to_string(tarvel::bench::kValidationSeed));
    const fs::path csv = folder / "labels.csv";
    // The label file marks a finished set; the frames themselves are not checked again.
    if (fs::exists(csv)) return csv.string();
    std::printf("generating %d frames into %s\n", kQuickSetFrames, folder.string().c_str());
    tarvel::bench::FrameSetOptions fo;
    fo.count = kQuickSetFrames;
    // The set is written under a temporary name beside its destination and renamed only when
    // complete. An interrupted run thus leaves nothing that the check above would accept, and the
    // next run clears the leftovers first.
    const fs::path partial = folder.string() + ".partial";
    fs::remove_all(partial);
    tarvel::bench::writeFrameSet(partial.string(), fo);
    // A directory cannot be renamed onto one that still has content, so a folder left without its
    // label file has to go first.
    fs::remove_all(folder);
    fs::rename(partial, folder);
    return csv.string();
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A value option in last place without its value matches no branch and leads to the usage
        // message, as does a second folder.
        const bool hasValue = i + 1 < argc;
        // Numbers go through atoi, which gives 0 for other text: for --limit that means all
        // frames, while the shrink factor and the timeout are raised to at least 1.
        if (arg == "--csv" && hasValue) o.csv = argv[++i];
        else if (arg == "--readers" && hasValue) o.readers = argv[++i];
        else if (arg == "--models" && hasValue) o.modelsDir = argv[++i];
        else if (arg == "--limit" && hasValue) o.limit = std::atoi(argv[++i]);
        else if (arg == "--dmtx-shrink" && hasValue) o.dmtxShrink = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--dmtx-timeout" && hasValue) o.dmtxTimeoutMs = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--no-soft-confirm") o.softConfirm = false;
        else if (arg == "--pin") o.pin = true;
        else if (arg == "--option" && hasValue) o.pipelineOptions.emplace_back(argv[++i]);
        else if (arg == "--dump" && hasValue) o.dumpPath = argv[++i];
        else if (arg == "--frames") o.listFrames = true;
        else if (arg == "--stages") o.stageTimes = true;
        else if (!arg.empty() && arg[0] != '-' && o.folder.empty()) o.folder = arg;
        else return usage();
    }
    try {
        // An explicit --csv comes first, then labels.csv in the folder, then the generated set. In
        // the last case the folder stays empty, so run() finds the frames beside the returned CSV.
        // Being inside the try block, a failed generation is reported like any other error, with
        // exit code 1.
        if (o.csv.empty()) o.csv = o.folder.empty() ? quickSet() : (fs::path(o.folder) / "labels.csv").string();
        return run(o);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_recognition: %s\n", e.what());
        return 1;
    }
}
