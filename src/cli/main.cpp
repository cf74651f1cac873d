/*
 * Runs the command line tool on its UTF-8 arguments and turns an escaping exception into a message
 * on stderr and exit code 1.
 */
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/run.h"

int main(int argc, char** argv) {
    try {
        const std::vector<std::string> args = tarvel::cli::utf8Argv();
        // An empty list means the process arguments could not be read, so the plain argv serves
        // instead.
        if (args.empty()) return tarvel::cli::run(argc, argv);
        std::vector<const char*> pointers;
        pointers.reserve(args.size());
        // These pointers borrow from args, which must stay unchanged until run returns.
        for (const auto& a : args) pointers.push_back(a.c_str());
        return tarvel::cli::run(static_cast<int>(pointers.size()), pointers.data());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ledractl: internal error: %s\n", e.what());
        return 1;
    } catch (...) {
        std::fputs("ledractl: internal error\n", stderr);
        return 1;
    }
}
