#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tarvel {

enum class FileWriteStep { None, Open, Write, Check, Replace };

struct FileWriteResult {
    FileWriteStep failedStep = FileWriteStep::None;  // None on success
    int errorNumber = 0;                             // errno of the failed step
    bool ok() const { return failedStep == FileWriteStep::None; }
};

// Replaces a file so that it never holds half a text: the bytes go to "<target>.tmp" beside it
// (created with `mode`), are flushed to disk and read back, and only then is the temporary renamed
// over the target. A target that exists but is not writable is refused at the Open step. On any
// failure the target keeps its old content and the temporary file is removed.
FileWriteResult writeFileReplacing(const std::filesystem::path& target, std::string_view bytes,
                                   std::filesystem::perms mode);

// writeFileReplacing that throws std::runtime_error on failure: "<component>: cannot open file for
// writing: <path>" when the file could not be opened (or is read-only), else "<component>: cannot
// write file: <path>: <reason>".
void replaceFileOrThrow(const char* component, const std::string& path, const std::filesystem::path& target,
                        std::string_view bytes, std::filesystem::perms mode);

}  // namespace tarvel
