// Writes the recognition validation set: make_frames [--count N] [--seed S] [--jobs N] OUTPUT_FOLDER
#include "frame_set.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

namespace {

int usage() {
    std::fprintf(stderr, "usage: make_frames [--count N] [--seed S] [--jobs N] OUTPUT_FOLDER\n"
                         "  writes N frames (default 1000, every tenth empty) and labels.csv; default seed %u\n",
                 static_cast<unsigned>(tarvel::bench::kValidationSeed));
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    tarvel::bench::FrameSetOptions options;
    std::string folder;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--count" && i + 1 < argc) {
            options.count = std::atoi(argv[++i]);
        } else if (arg == "--jobs" && i + 1 < argc) {
            options.jobs = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--seed" && i + 1 < argc) {
            options.seed = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (!arg.empty() && arg[0] != '-' && folder.empty()) {
            folder = arg;
        } else {
            return usage();
        }
    }
    if (folder.empty() || options.count <= 0) return usage();
    try {
        const std::string csv = tarvel::bench::writeFrameSet(folder, options);
        std::printf("%d frames (seed %u) in %s\n", options.count, static_cast<unsigned>(options.seed), csv.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_frames: %s\n", e.what());
        return 1;
    }
    return 0;
}
