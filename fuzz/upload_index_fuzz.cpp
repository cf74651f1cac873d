// The upload queue's index.json as the program reads it at start: the readable items are kept, the
// rest set aside, and whatever was kept saves again.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "upload/upload_queue.h"

using namespace tarvel::upload;

namespace {

const std::string& folder() {
    static const std::string dir = [] {
        char pattern[] = "/tmp/fuzz-upload-index-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        return std::string(made ? made : "/tmp");
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder(), ec)) fs::remove_all(e.path(), ec);
    {
        std::ofstream out(folder() + "/index.json", std::ios::binary);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    UploadQueue queue(folder());
    queue.load();
    const auto items = queue.snapshot();
    queue.recoverInterrupted();
    if (!items.empty()) queue.markPending(items.front().id);  // forces a save of what was read
    UploadQueue again(folder());
    again.load();
    if (!items.empty() && again.snapshot().size() != items.size()) __builtin_trap();
    return 0;
}
