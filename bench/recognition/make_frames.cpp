// Writes the recognition validation set: make_frames [--count N] [--seed S] [--case NAME] [--jobs N] OUTPUT_FOLDER
#include "frame_set.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

namespace {

// Returns 2, the exit status for a bad command line, so main can return its result directly.
int usage() {
    std::fprintf(stderr, "usage: make_frames [--count N] [--seed S] [--case NAME] [--jobs N] OUTPUT_FOLDER\n"
                         "  writes N frames (default 1000, every tenth empty) and labels.csv; default seed %u\n"
                         "  --case dotpeen|glare|light|small|decoys: a hard-case set, by default with that case's own seed\n",
                 static_cast<unsigned>(tarvel::bench::kValidationSeed));
    return 2;
}

}  // namespace

// Parses the arguments, settles the seed, then writes the set. Exit status is 0 on success, 1 when
// writing throws and 2 for bad arguments.
int main(int argc, char** argv) {
    tarvel::bench::FrameSetOptions options;
    std::string folder;
    bool seedGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option given last without its value fails this test and, as it starts with '-', ends
        // in usage().
        if (arg == "--count" && i + 1 < argc) {
            options.count = std::atoi(argv[++i]);
        } else if (arg == "--jobs" && i + 1 < argc) {
            // Text that is not a number gives 0, raised here to one job.
            options.jobs = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--seed" && i + 1 < argc) {
            options.seed = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
            seedGiven = true;
        } else if (arg == "--case" && i + 1 < argc) {
            try {
                options.frameCase = tarvel::bench::frameCaseFromName(argv[++i]);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "make_frames: %s\n", e.what());
                return 2;
            }
        } else if (!arg.empty() && arg[0] != '-' && folder.empty()) {
            folder = arg;
        } else {
            return usage();
        }
    }
    // atoi gives 0 for a count that is not a number, so that ends here too.
    if (folder.empty() || options.count <= 0) return usage();
    // Waits until the arguments are read, so --seed wins over the case's own seed whether it comes
    // before or after --case.
    if (!seedGiven) options.seed = tarvel::bench::frameCaseSeed(options.frameCase);
    try {
        const std::string csv = tarvel::bench::writeFrameSet(folder, options);
        std::printf("%d frames (%s, seed %u) in %s\n", options.count, tarvel::bench::frameCaseName(options.frameCase),
                    static_cast<unsigned>(options.seed), csv.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_frames: %s\n", e.what());
        return 1;
    }
    return 0;
}
