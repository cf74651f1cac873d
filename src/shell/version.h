#pragma once

namespace tarvel {
namespace shell {

// The program version the log, the crash reports, the test result file and telemetry carry.
constexpr const char* kProgramVersion = "1.3.4";

}  // namespace shell
}  // namespace tarvel
