#pragma once
// The persistent list of captures waiting for the ingest service, mirrored after every change into
// "index.json" in the queue folder so that no capture is lost across restarts or crashes.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvel::upload {

enum class UploadCategory : std::int32_t { video = 0, scan = 1 };

struct UploadItem {
    std::string id;
    std::string file_path;
    UploadCategory category = UploadCategory::video;
    std::string content_type;
    std::int64_t size_bytes = 0;
    std::int64_t duration_ms = 0;
    nlohmann::json capture_context = nlohmann::json::object();
    std::string status = "pending";
    std::string object_key;
    std::int32_t attempts = 0;
    std::int64_t created_at = 0;
};

// "scan" for scan, "video" for anything else.
std::string categoryName(UploadCategory category);
// scan only for exactly "scan".
UploadCategory categoryFromName(const std::string& name);
nlohmann::json itemToJson(const UploadItem& item);
// Throws nlohmann::json::type_error when the value is not an object or a member has a type its field
// does not accept.
void itemFromJson(const nlohmann::json& value, UploadItem& item);
// "recording", "screenshot", "confidence_hold" and "decoded_frame", byte for byte.
bool isKnownCaptureSource(const std::string& source);
// The "upload_queue" folder of the data folder; creates nothing.
std::string defaultQueueDir();

class UploadQueue {
public:
    // Touches no file.
    explicit UploadQueue(std::string folder);
    UploadQueue(const UploadQueue&) = delete;
    UploadQueue& operator=(const UploadQueue&) = delete;

    // Replaces the items with the readable items of "index.json". Writes nothing; a file that could not
    // be read completely is set aside as "index.json.bad-<ms>" by the next save.
    void load();
    // "uploading" items become "pending"; saves only when something changed.
    void recoverInterrupted();
    std::vector<UploadItem> snapshot() const;
    std::vector<UploadItem> pendingItems() const;
    // False (queue and file untouched) for an item whose texts are not UTF-8: it could never be saved.
    bool enqueue(const UploadItem& item);
    void remove(const std::string& id);
    // A mark whose result could not be saved (text that is not UTF-8) is dropped with a log line.
    void markUploading(const std::string& id);
    void markUploaded(const std::string& id, const std::string& objectKey);
    void markFailed(const std::string& id);
    void markPending(const std::string& id);
    void markRetry(const std::string& id);
    void counts(std::int32_t& uploaded, std::int32_t& total) const;
    std::int32_t pendingCount() const;

    const std::string& folder() const { return folder_; }
    const std::string& indexPath() const { return indexPath_; }

private:
    void save();  // mutex held
    UploadItem* findLocked(const std::string& id);
    template <class F> void mark(const std::string& id, F change);

    const std::string folder_;
    const std::string indexPath_;
    // mutex_ guards items_ and setAside_ and serialises all work on the index file.
    mutable std::mutex mutex_;
    std::vector<UploadItem> items_;
    bool setAside_ = false;  // the file on disk holds data we could not read; keep it before overwriting
};

}  // namespace tarvel::upload
