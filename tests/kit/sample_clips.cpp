#include "kit/sample_clips.h"

#include "kit/program_run.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

namespace tarvel::testkit {
namespace {

// A second and a half at 10 frames a second: the slide takes the first four frames.
const std::vector<std::string> kTiming{"--fps", "10", "--seconds", "1.5"};
constexpr std::chrono::seconds kGeneratorLimit{120};
constexpr size_t kUinDigits = 16;

}  // namespace

const std::vector<SampleClipKind>& sampleClipKinds() {
    // The index is where the generator's search for the scene ends (it starts there and takes the
    // first frame that matches), so the clip is drawn without a search.
    static const std::vector<SampleClipKind> kinds{
        {"DarkSquaresOnSilver", {"--index", "8", "--size", "14x14", "--polarity", "dark", "--metal", "silver"}},
        {"Rect8x32OnGold", {"--index", "16", "--size", "8x32", "--metal", "gold"}},
        {"LightDotsOnGold", {"--index", "101", "--case", "dotpeen", "--polarity", "light", "--metal", "gold", "--polished"}},
        {"SmoothPolishedGold", {"--index", "101", "--polarity", "light", "--metal", "gold", "--polished"}},
    };
    return kinds;
}

std::string makeSampleClip(const std::string& generator, const SampleClipKind& kind, const std::string& path) {
    std::vector<std::string> argv{generator};
    argv.insert(argv.end(), kind.args.begin(), kind.args.end());
    argv.insert(argv.end(), kTiming.begin(), kTiming.end());
    argv.push_back(path);
    const ProgramRun run = runProgram(argv, {}, kGeneratorLimit);
    if (run.exitCode != 0) throw std::runtime_error("sample_clip failed for " + std::string(kind.name) + ": " + run.output);
    // It prints the UIN first.
    const std::string uin = run.output.substr(0, kUinDigits);
    if (uin.size() != kUinDigits || !std::all_of(uin.begin(), uin.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
        throw std::runtime_error("sample_clip printed no UIN for " + std::string(kind.name) + ": " + run.output);
    return uin;
}

}  // namespace tarvel::testkit
