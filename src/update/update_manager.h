#pragma once
// The program's self-update: a check thread reads the manifest, a download thread fetches, hashes and
// verifies the installer and holds the verified bytes, and install() starts exactly those bytes.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "update/authenticode.h"
#include "update/manifest.h"

namespace tarvel::platform {
class IHttpClient;
}

namespace tarvel::update {

enum class UpdateState : std::int32_t {
    idle = 0,
    checking = 1,
    up_to_date = 2,
    available = 3,
    downloading = 4,
    ready = 5,
    error = 6,
};

// Who may sign our installers: deployment settings.
struct UpdateTrust {
    std::string publisher;        // expected common name of the signer
    std::string trustedCertsPem;  // pinned certificates: the publisher's own or its issuing authority
    std::string crlFile;          // CRLs kept on the machine for the signer's chain; may be empty
};
// The values this build was deployed with.
UpdateTrust defaultUpdateTrust();

class UpdateManager {
public:
    UpdateManager();
    UpdateManager(UpdateTrust trust, std::shared_ptr<platform::IHttpClient> http);
    // Waits for a running check or download: there is no cancellation.
    ~UpdateManager();
    UpdateManager(const UpdateManager&) = delete;
    UpdateManager& operator=(const UpdateManager&) = delete;

    void startCheck(std::string manifestUrl, std::string currentVersion);  // only from idle
    void startDownload();                                                  // only from available
    // Starts the held installer with "/SILENT"; true when it was started.
    bool install();
    void postpone();  // available -> up_to_date

    UpdateManifest manifest() const;
    void markPromptShown();
    bool promptShown() const;
    UpdateState state() const { return state_.load(); }
    double progress() const { return progress_.load(); }
    std::string errorText() const;
    std::string installerPath() const;

    // Folder under which download folders are made; the user's temporary folder unless set (tests).
    void setTempFolderForTesting(std::string folder);

private:
    void checkThread();
    void downloadThread();
    void downloadSteps();
    void downloadAndVerify(const UpdateManifest& m, const std::string& path);
    void fail(const std::string& text);  // error text, then state error

    UpdateTrust trust_;
    std::shared_ptr<platform::IHttpClient> http_;

    std::atomic<UpdateState> state_{UpdateState::idle};
    std::atomic<double> progress_{0.0};

    // mutex_ guards everything below except the two threads; never held across network, file or
    // process work.
    mutable std::mutex mutex_;
    UpdateManifest manifest_;
    std::string error_;
    std::string installerPath_;
    std::string manifestUrl_;
    std::string currentVersion_;
    std::string tempFolder_;
    bool promptShown_ = false;
    FileHandle heldInstaller_;

    std::thread checkThread_;
    std::thread downloadThread_;
};

}  // namespace tarvel::update
