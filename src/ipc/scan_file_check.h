#pragma once
// What a scan request may name as its video file: an absolute path without control characters to a
// regular file this process can read. Anything else (a FIFO, a device, a folder, a URL) could hang
// or misdirect the open, so it is refused before the scan is admitted, with nothing opened. The
// console client applies the same rule before it starts or asks a daemon, with the same reasons.

#include <string>

namespace tarvel {
namespace ipc {

// True when the path may be scanned; otherwise false with a short reason for the client.
bool checkScanFile(const std::string& path, std::string& reason);

}  // namespace ipc
}  // namespace tarvel
