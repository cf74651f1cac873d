/*
 * Takes one update from check to installer start, as a state machine advanced by atomic exchanges.
 * startCheck launches a thread that fetches the manifest and compares versions; if a newer one is
 * offered, startDownload launches a second thread that downloads, hashes and verifies the
 * installer, and install starts the verified copy. Threads and callers share the atomics and the
 * fields under mutex_, and results are stored before the state that announces them. No transition
 * leads back to idle, so a manager makes at most one check and one download.
 */
#include "update/update_manager.h"

#include <cctype>
#include <cstdio>
#include <filesystem>

#include "platform/http.h"
#include "platform/installer_spawn.h"
#include "update/installer_download.h"
#include "update/update_trust_values.h"

namespace tarvel::update {
namespace {

constexpr char kSilentArgument[] = "/SILENT";
constexpr char kSignatureSuffix[] = ".sig";

// The error_code overload keeps a filesystem error from throwing, which matters while another
// exception is being handled; a file that is already gone is no error.
void removeFile(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

// format must hold exactly one %s. The text goes in as an argument, so a percent sign in an error
// message is printed as it is.
void logLine(const char* format, const std::string& text) {
    std::fprintf(stderr, format, text.c_str());
    std::fflush(stderr);
}

// A download that failed, whatever the cause, leaves nothing behind: a partial or refused installer
// is of no use and may be large. Called before the failure is announced, so that whoever sees the
// state finds the files gone; the folder stays for the next download's clean-up.
void discardDownload(const std::string& installerPath) {
    removeFile(installerPath);
    removeFile(signaturePathFor(installerPath));
}

// The signature is published beside the installer: same address with ".sig" after the path.
std::string signatureUrlFor(const std::string& url) {
    const std::size_t cut = url.find_first_of("?#");
    if (cut == std::string::npos) return url + kSignatureSuffix;
    return url.substr(0, cut) + kSignatureSuffix + url.substr(cut);
}

}  // namespace

UpdateTrust defaultUpdateTrust() {
    return UpdateTrust{deployedUpdatePublisher(), deployedUpdateSignerCertificates(), deployedUpdateSignerCrlFile()};
}

UpdateManager::UpdateManager() : UpdateManager(defaultUpdateTrust(), upload::defaultHttpClient()) {}

UpdateManager::UpdateManager(UpdateTrust trust, std::shared_ptr<platform::IHttpClient> http)
    : trust_(std::move(trust)), http_(std::move(http)) {}

// Both threads work on this object's members, so they have to end before any member goes;
// destroying a joinable std::thread would also terminate the process.
UpdateManager::~UpdateManager() {
    if (checkThread_.joinable()) checkThread_.join();
    if (downloadThread_.joinable()) downloadThread_.join();
}

void UpdateManager::startCheck(std::string manifestUrl, std::string currentVersion) {
    UpdateState expected = UpdateState::idle;
    // The exchange lets one caller through even when several arrive together, so the thread member
    // is assigned only once; assigning over a joinable std::thread would terminate the process.
    if (!state_.compare_exchange_strong(expected, UpdateState::checking)) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        manifestUrl_ = std::move(manifestUrl);
        currentVersion_ = std::move(currentVersion);
    }
    checkThread_ = std::thread(&UpdateManager::checkThread, this);
}

void UpdateManager::startDownload() {
    UpdateState expected = UpdateState::available;
    if (!state_.compare_exchange_strong(expected, UpdateState::downloading)) return;
    // Reset before the thread exists, so it cannot overwrite a value the download has already
    // reported.
    progress_.store(0.0);
    downloadThread_ = std::thread(&UpdateManager::downloadThread, this);
}

void UpdateManager::postpone() {
    UpdateState expected = UpdateState::available;
    // Has no effect once a download has begun, since the state is then no longer available.
    state_.compare_exchange_strong(expected, UpdateState::up_to_date);
}

UpdateManifest UpdateManager::manifest() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return manifest_;
}

void UpdateManager::markPromptShown() {
    std::lock_guard<std::mutex> lock(mutex_);
    promptShown_ = true;
}

bool UpdateManager::promptShown() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return promptShown_;
}

std::string UpdateManager::errorText() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

std::string UpdateManager::installerPath() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return installerPath_;
}

void UpdateManager::setTempFolderForTesting(std::string folder) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The download thread reads this when it begins, so a later call does not move a running
    // download.
    tempFolder_ = std::move(folder);
}

// The text goes in before the state, so whoever sees the error state finds its cause. mutex_ is
// not recursive: the caller must not hold it.
void UpdateManager::fail(const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        error_ = text;
    }
    state_.exchange(UpdateState::error);
}

void UpdateManager::checkThread() {
    try {
        std::string url;
        std::string current;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            url = manifestUrl_;
            current = currentVersion_;
        }
        UpdateManifest m = fetchManifest(*http_, url);
        if (!m.ok) {
            fail(m.error);
            return;
        }
        Version offered;
        Version running;
        // A version that cannot be read on either side counts as not newer and ends in up_to_date,
        // not error. Running 1.9.2 with 1.10.0 offered gives available; equal versions give
        // up_to_date.
        const bool newer = parseVersion(m.version, offered) && parseVersion(current, running) &&
                           compareVersions(offered, running) > 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Stored whether newer or not, and before the state changes, because the download
            // thread works from this copy.
            manifest_ = std::move(m);
        }
        state_.exchange(newer ? UpdateState::available : UpdateState::up_to_date);
    } catch (const std::exception& e) {
        // An exception leaving a thread function would terminate the process, so it ends here as
        // the error state. Unwinding has released any lock taken in the try block, so mutex_ can
        // be taken again.
        logLine("[UpdateManager] check thread EXCEPTION: %s\n", e.what());
        std::lock_guard<std::mutex> lock(mutex_);
        error_ = e.what();
        state_.exchange(UpdateState::error);
    } catch (...) {
        std::fprintf(stderr, "[UpdateManager] check thread EXCEPTION: non-std\n");
        std::fflush(stderr);
        std::lock_guard<std::mutex> lock(mutex_);
        error_ = "update check failed";
        state_.exchange(UpdateState::error);
    }
}

void UpdateManager::downloadThread() {
    try {
        downloadSteps();
    } catch (const std::exception& e) {
        logLine("[UpdateManager] download thread EXCEPTION: %s\n", e.what());
        std::lock_guard<std::mutex> lock(mutex_);
        error_ = e.what();
        state_.exchange(UpdateState::error);
    } catch (...) {
        std::fprintf(stderr, "[UpdateManager] download thread EXCEPTION: non-std\n");
        std::fflush(stderr);
        std::lock_guard<std::mutex> lock(mutex_);
        error_ = "update download failed";
        state_.exchange(UpdateState::error);
    }
}

void UpdateManager::downloadSteps() {
    UpdateManifest m;
    std::string tempDir;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        m = manifest_;
        tempDir = tempFolder_.empty() ? tempFolder() : tempFolder_;
    }

    const std::string path = makeDownloadPath(m.url, tempDir);
    if (path.empty()) {
        fail("cannot resolve temp path");
        return;
    }

    try {
        downloadAndVerify(m, path);
    } catch (...) {  // reported by the thread; the files go all the same
        discardDownload(path);
        throw;
    }
}

void UpdateManager::downloadAndVerify(const UpdateManifest& m, const std::string& path) {
    const std::string signaturePath = signaturePathFor(path);
    std::string error;
    if (!downloadToFile(*http_, m.url, path, [this](double p) { progress_.store(p); }, &error)) {
        discardDownload(path);
        fail(error);
        return;
    }
    // No signature (or none that could be fetched) leaves the installer unsigned, which the check
    // below refuses; so a failure here needs no handling of its own.
    std::string signatureError;
    if (!downloadToFile(*http_, signatureUrlFor(m.url), signaturePath, nullptr, &signatureError,
                        upload::RequestKind::signature)) {
        removeFile(signaturePath);
    }

    std::string expected = m.sha256;
    for (auto& c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string actual;
    // An empty expected digest, or a file that cannot be hashed, counts as a mismatch. Hashing
    // first also stops a damaged download before any signature work.
    if (expected.empty() || !computeFileSha256(path, &actual) || actual != expected) {
        discardDownload(path);
        fail("sha256 mismatch");
        return;
    }

    FileHandle held;
    const AuthenticodeResult check =
        verifyAuthenticode(path, trust_.publisher, trust_.trustedCertsPem, &held, RevocationSettings{trust_.crlFile, http_});
    // Whether the chain was checked against CRLs, from where, or why it went without them.
    if (!check.revocation.empty()) logLine("[UpdateManager] revocation: %s\n", check.revocation);
    if (!check.ok) {
        discardDownload(path);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            error_ = check.error;
        }
        logLine("[UpdateManager] %s\n", check.error);
        state_.exchange(UpdateState::error);
        return;
    }
    // The file on disk may have changed between the digest and the copy that was verified: the copy
    // we hold and will start is the one whose digest must match.
    std::string heldDigest;
    if (!computeSealedSha256(held.file(), &heldDigest) || heldDigest != expected) {
        discardDownload(path);
        fail("sha256 mismatch");
        return;
    }

    std::fprintf(stderr, "[UpdateManager] подпись OK: издатель '%s', отзыв проверен=%d, файл заблокирован от подмены\n",
                 check.publisher.c_str(), check.revocationChecked ? 1 : 0);
    std::fflush(stderr);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Moved into the member before ready is announced, since install needs a valid handle as
        // soon as it sees that state.
        heldInstaller_ = std::move(held);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        installerPath_ = path;
    }
    state_.exchange(UpdateState::ready);
}

// A failed spawn leaves the state at ready, so the start can be tried again; it shows in the
// return value and the log, not in errorText.
bool UpdateManager::install() {
    if (state_.load() != UpdateState::ready) return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (installerPath_.empty()) return false;
    }
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!heldInstaller_.valid()) {
            error_ = "инсталлятор не подтверждён подписью — запуск отменён";
            logLine("[UpdateManager] %s\n", error_);
            state_.exchange(UpdateState::error);
            return false;
        }
        fd = heldInstaller_.file().fd();  // held until the manager is destroyed, which install outlives
    }
    pid_t pid = 0;
    std::string error;
    // Starts from the held descriptor, not from installerPath_, so a file replaced at that path
    // after the check is not what runs. The lock is already released: only the descriptor number
    // was needed from under it.
    if (!platform::spawnFromDescriptor(fd, {kSilentArgument}, &pid, &error)) {
        logLine("[UpdateManager] installer start failed: %s\n", error);
        return false;
    }
    // An ended child stays a zombie until its parent waits for it; handing over the pid lets
    // install return without waiting itself.
    platform::reapInBackground(pid);
    return true;
}

}  // namespace tarvel::update
