#pragma once
// Fetching the installer into a fresh private folder of its own, and its digest.

#include <functional>
#include <string>

#include "upload/http_request.h"

namespace tarvel::platform {
class IHttpClient;
class SealedFile;
}

namespace tarvel::update {

// The user's temporary folder: $TMPDIR when it names a folder, else /tmp.
std::string tempFolder();
// A new folder "tarvel_update_<16 hex>" (mode 0700) in the temporary folder, after clearing away those
// of earlier downloads; returns the installer's path in it, or "" on any failure.
std::string makeDownloadPath(const std::string& url);
std::string makeDownloadPath(const std::string& url, const std::string& tempDir);
// Removes our own "tarvel_update*" folders and the plain files in them. Symbolic links, other users'
// entries and folders holding subfolders are left alone.
void removeStaleUpdateFolders(const std::string& tempDir);

// The body into the file, streamed through one 64 KiB buffer; true only when it arrived whole (as long
// as its Content-Length, when it sent one; a chunked body up to its last chunk). False with the error
// text otherwise ("incomplete download: ..." for a body cut short), and then no file is left.
bool downloadToFile(const std::string& url, const std::string& path, const std::function<void(double)>& progress,
                    std::string* error);
bool downloadToFile(platform::IHttpClient& http, const std::string& url, const std::string& path,
                    const std::function<void(double)>& progress, std::string* error);
// The same under the limits of another kind of download (the installer's signature).
bool downloadToFile(platform::IHttpClient& http, const std::string& url, const std::string& path,
                    const std::function<void(double)>& progress, std::string* error, upload::RequestKind kind);

// SHA-256 as 64 lower-case hex digits.
bool computeFileSha256(const std::string& path, std::string* out);
bool computeSealedSha256(const platform::SealedFile& file, std::string* out);

}  // namespace tarvel::update
