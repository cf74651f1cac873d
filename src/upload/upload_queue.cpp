/*
 * Keeps the list of captures in memory and mirrors it on disk as one JSON array. Code that reads
 * or changes items_ holds mutex_, and a change other than load ends in save, which rewrites the
 * whole index. An item's status text drives its path: pending, uploading, then uploaded, failed or
 * back to pending. load has to come first and recoverInterrupted after it, before a worker takes
 * pendingItems. A json::exception from the item conversions is what keeps unusable data out of the
 * list.
 */
#include "upload/upload_queue.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/data_folder.h"
#include "core/file_write.h"
#include "core/json_parse.h"
#include "core/json_read.h"
#include "core/log.h"

namespace tarvel::upload {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr const char* kIndexName = "index.json";
constexpr const char* kBadSuffix = ".bad-";
constexpr int kIndent = 2;
// Only the owner may read the index, which names local files and holds capture contexts.
constexpr fs::perms kIndexPerms = fs::perms::owner_read | fs::perms::owner_write;

// Throws the library's own exception type, so a refused number ends in the same json::exception
// handler in load as a failed get.
[[noreturn]] void typeError(const std::string& key, const char* want) {
    throw json::type_error::create(302, "type must be " + std::string(want) + " for \"" + key + "\"",
                                   nullptr);
}

std::string readString(const json& obj, const char* key, std::string fallback) {
    auto it = obj.find(key);
    if (it == obj.end()) return fallback;
    return it->get<std::string>();  // type_error for anything but a string, null included
}

// A JSON number cut toward zero; booleans and values outside the target range are refused.
template <class T>
T readInteger(const json& obj, const char* key, bool acceptBool) {
    // A missing key counts as 0. 12.9 becomes 12, and true becomes 1 with acceptBool; without it a
    // boolean fails the is_number test and throws.
    auto it = obj.find(key);
    if (it == obj.end()) return 0;
    if (it->is_boolean() && acceptBool) return it->get<bool>() ? 1 : 0;
    if (!it->is_number()) typeError(key, "number");
    const auto value = jsonNumberTruncatedAs<T>(*it);
    if (!value) typeError(key, "in range");
    return *value;
}

std::int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Keeps a file we could not read in full beside the index, so a later look can recover what is in it.
void setAsideUnreadable(const std::string& indexPath) {
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link at the index path still counts
    // as present.
    if (!fs::exists(fs::symlink_status(indexPath, ec))) return;
    std::int64_t ms = nowMs();
    // Counts up to a free name: with ".bad-1000" and ".bad-1001" taken, a start at 1000 ends at
    // ".bad-1002". The test matters because a POSIX rename silently replaces an existing file.
    for (int tries = 0; tries < 1000; ++tries, ++ms) {
        const std::string bad = indexPath + kBadSuffix + std::to_string(ms);
        if (fs::exists(fs::symlink_status(bad, ec))) continue;
        fs::rename(indexPath, bad, ec);
        if (!ec) {
            tarvel::logf("[upload] unreadable upload index kept as %s\n", bad.c_str());
        } else {
            tarvel::logf("[upload] cannot set aside unreadable upload index: %s\n", ec.message().c_str());
        }
        return;
    }
}

// True when the item can go into the index: its texts are UTF-8. Every item in the queue is, so
// that one bad capture can never make the saves of all the others fail.
bool storable(const UploadItem& item) {
    // dump throws on invalid UTF-8 by default. save serialises the same JSON, so an item that
    // passes here cannot make it throw there.
    try {
        (void)itemToJson(item).dump();
        return true;
    } catch (const json::exception&) {
        return false;
    }
}

}  // namespace

std::string categoryName(UploadCategory category) {
    return category == UploadCategory::scan ? "scan" : "video";
}

UploadCategory categoryFromName(const std::string& name) {
    return name == "scan" ? UploadCategory::scan : UploadCategory::video;
}

json itemToJson(const UploadItem& item) {
    json j = json::object();
    j["id"] = item.id;
    j["file_path"] = item.file_path;
    j["category"] = categoryName(item.category);
    j["content_type"] = item.content_type;
    j["size_bytes"] = item.size_bytes;
    j["duration_ms"] = item.duration_ms;
    j["capture_context"] = item.capture_context;
    j["status"] = item.status;
    j["object_key"] = item.object_key;
    j["attempts"] = item.attempts;
    j["created_at"] = item.created_at;
    return j;
}

void itemFromJson(const json& value, UploadItem& item) {
    if (!value.is_object()) {
        throw json::type_error::create(302, "upload item must be an object", nullptr);
    }
    // Filled as a local and moved over at the end, so a throw halfway leaves the caller's item
    // unchanged.
    UploadItem out;
    out.id = readString(value, "id", "");
    out.file_path = readString(value, "file_path", "");
    out.category = categoryFromName(readString(value, "category", "video"));
    out.content_type = readString(value, "content_type", "");
    out.size_bytes = readInteger<std::int64_t>(value, "size_bytes", false);
    out.duration_ms = readInteger<std::int64_t>(value, "duration_ms", false);
    // Takes a value of any JSON type, null included; UploadWorker tests for an object with a known
    // source before it uploads. Without the member the default empty object stays.
    if (auto it = value.find("capture_context"); it != value.end()) out.capture_context = *it;
    out.status = readString(value, "status", "pending");
    out.object_key = readString(value, "object_key", "");
    out.attempts = readInteger<std::int32_t>(value, "attempts", true);
    out.created_at = readInteger<std::int64_t>(value, "created_at", false);
    item = std::move(out);
}

bool isKnownCaptureSource(const std::string& source) {
    return source == "recording" || source == "screenshot" || source == "confidence_hold" ||
           source == "decoded_frame";
}

std::string defaultQueueDir() { return (fs::path(dataFolder()) / "upload_queue").string(); }

UploadQueue::UploadQueue(std::string folder)
    : folder_(std::move(folder)), indexPath_((fs::path(folder_) / kIndexName).string()) {}

// A missing file gives an empty queue and nothing to set aside. Elements are judged one by one: an
// array of one good object and the number 5 yields one item and sets setAside_, so the next save
// renames the old file before it writes the shorter list.
void UploadQueue::load() {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.clear();
    setAside_ = false;
    std::ifstream in(indexPath_, std::ios::binary);
    if (!in) {
        // Present but unreadable to us: keep it rather than overwrite what we could not see.
        std::error_code ec;
        if (fs::exists(fs::symlink_status(indexPath_, ec))) setAside_ = true;
        return;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    json doc;
    if (in.bad() || !parseJson(text, doc, nullptr, JsonTail::Ignored) || !doc.is_array()) {  // the first value only
        setAside_ = true;
        return;
    }
    for (const auto& element : doc) {
        UploadItem item;
        try {
            itemFromJson(element, item);
        } catch (const json::exception&) {
            setAside_ = true;  // the readable items stay; the file keeps the rest
            continue;
        }
        items_.push_back(std::move(item));
    }
}

// An item left at "uploading" by an earlier run belongs to no upload, and pendingItems would keep
// skipping it. Run this before the worker starts, or an upload in flight would be queued a second
// time. attempts is not raised.
void UploadQueue::recoverInterrupted() {
    std::lock_guard<std::mutex> lock(mutex_);
    bool changed = false;
    for (auto& item : items_) {
        if (item.status == "uploading") {
            item.status = "pending";
            changed = true;
        }
    }
    if (changed) save();
}

std::vector<UploadItem> UploadQueue::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
}

// Returns copies in queue order, so the worker can spend minutes on uploads without holding the
// lock; later changes to the queue do not show in them.
std::vector<UploadItem> UploadQueue::pendingItems() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<UploadItem> out;
    for (const auto& item : items_) {
        if (item.status == "pending") out.push_back(item);
    }
    return out;
}

bool UploadQueue::enqueue(const UploadItem& item) {
    if (!storable(item)) {
        tarvel::logf("[upload] a capture was not queued: its text is not UTF-8\n");
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Added before the save, so if save throws the item is still in memory and goes out with the
    // next save that succeeds. Ids are not compared: the caller must keep them unique, because
    // remove and findLocked act on the first match.
    items_.push_back(item);
    save();
    return true;
}

void UploadQueue::remove(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = items_.begin(); it != items_.end(); ++it) {
        if (it->id == id) {
            // erase invalidates the iterator, so the method must return without going on with the
            // loop. An unknown id causes no write.
            items_.erase(it);
            save();
            return;
        }
    }
}

// The caller holds mutex_ and must drop the pointer before releasing it, since adding or erasing
// an item can move the others.
UploadItem* UploadQueue::findLocked(const std::string& id) {
    for (auto& item : items_) {
        if (item.id == id) return &item;
    }
    return nullptr;
}

// Works on a copy, so a change that storable refuses leaves the queued item as it was. The copy
// replaces the item before save runs: if save throws, the new status already stands in memory, and
// UploadWorker::handleItem relies on that. An unknown id is ignored without a write.
template <class F>
void UploadQueue::mark(const std::string& id, F change) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (UploadItem* item = findLocked(id)) {
        UploadItem changed = *item;
        change(changed);
        if (!storable(changed)) {
            tarvel::logf("[upload] a change of a queued capture was dropped: its text is not UTF-8\n");
            return;
        }
        *item = std::move(changed);
        save();
    }
}

void UploadQueue::markUploading(const std::string& id) {
    mark(id, [](UploadItem& i) { i.status = "uploading"; });
}

// The object key is text from the service, which is why mark tests the item again. mark runs the
// lambda before it returns, so the captured reference stays valid.
void UploadQueue::markUploaded(const std::string& id, const std::string& objectKey) {
    mark(id, [&](UploadItem& i) {
        i.status = "uploaded";
        i.object_key = objectKey;
    });
}

void UploadQueue::markFailed(const std::string& id) {
    mark(id, [](UploadItem& i) { i.status = "failed"; });
}

// Unlike markRetry, this does not charge an attempt to the capture.
void UploadQueue::markPending(const std::string& id) {
    mark(id, [](UploadItem& i) { i.status = "pending"; });
}

void UploadQueue::markRetry(const std::string& id) {
    mark(id, [](UploadItem& i) {
        i.status = "pending";
        ++i.attempts;
    });
}

// total covers the whole list, because uploaded and failed items stay in it until remove is
// called. One lock spans both values, so uploaded cannot exceed total.
void UploadQueue::counts(std::int32_t& uploaded, std::int32_t& total) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::int32_t up = 0;
    for (const auto& item : items_) {
        if (item.status == "uploaded") ++up;
    }
    uploaded = up;
    total = static_cast<std::int32_t>(items_.size());
}

std::int32_t UploadQueue::pendingCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::int32_t n = 0;
    for (const auto& item : items_) {
        if (item.status == "pending") ++n;
    }
    return n;
}

void UploadQueue::save() {
    // With an empty folder the index lies in the current directory and there is nothing to create.
    // A failure here throws filesystem_error with items_ already changed and the old index
    // untouched.
    if (!folder_.empty()) fs::create_directories(fs::path(folder_));

    json doc = json::array();
    for (const auto& item : items_) doc.push_back(itemToJson(item));
    // Serialise before touching any file: text that is not UTF-8 throws here and leaves the index as it was.
    const std::string text = doc.dump(kIndent) + "\n";

    // Comes after the dump, so a serialising error cannot move the old file away with no new one
    // to follow, and before the write, which would replace it.
    if (setAside_) {
        setAsideUnreadable(indexPath_);
        setAside_ = false;
    }

    // Written to "index.json.tmp", flushed, checked and renamed over the index, then the folder is
    // flushed: a crash at any moment leaves either the old or the new list, never half of one. A failed
    // write keeps the change in memory for the next save.
    writeFileReplacing(fs::path(indexPath_), text, kIndexPerms);
}

}  // namespace tarvel::upload
