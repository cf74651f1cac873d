/*
 * Checks that the upload queue keeps its captures in an index.json that survives bad input,
 * planted files and a kill in mid-save. Most tests make a fresh folder, change a queue through
 * enqueue, the mark methods or remove, then look at the file itself or load it into a second
 * queue, which shares nothing with the first but the disk. Loading leaves the file as it is; an
 * index that could not be read in full is set aside under a bad- name at the next save. The rest
 * check number ranges, the default folder and the accepted capture sources.
 */
#include "upload/upload_queue.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/json_parse.h"
#include "core/paths.h"
#include "kit/deep_json.h"

namespace fs = std::filesystem;
using tarvel::upload::UploadCategory;
using tarvel::upload::UploadItem;
using tarvel::upload::UploadQueue;

namespace {

// Owns a fresh folder and deletes it with its contents on destruction. Declare it before the queue
// that uses it, so that the folder outlives the queue.
class TempDir {
public:
    TempDir() {
        // mkdtemp writes the chosen name over the six X's in this buffer, so it has to be a
        // writable string.
        std::string tmpl = (fs::temp_directory_path() / "upload_queue_test_XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Reads in binary so that comparisons hold byte for byte. A missing file gives an empty string,
// just like an empty one.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Creates the parent folders first. The stream is a temporary, closed at the end of its statement,
// so the text is in the file before the caller goes on.
void writeFile(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The capture named by file_path is not created: the queue takes an item without needing its file.
// The fixed created_at keeps the written index the same from run to run.
UploadItem makeItem(const std::string& id, const std::string& status = "pending") {
    UploadItem item;
    item.id = id;
    item.file_path = "/data/output/" + id + ".jpg";
    item.category = UploadCategory::scan;
    item.content_type = "image/jpeg";
    item.size_bytes = 1234;
    item.capture_context = {{"source", "decoded_frame"}, {"uin", "1234567890123456"}};
    item.status = status;
    item.created_at = 1700000000000;
    return item;
}

// Tells whether a save took place: a save puts a new file in the index's place, so the inode
// changes even when the text would not. Returns 0 if the path can't be read.
ino_t inodeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Full paths of the indexes set aside in the folder, in no particular order. rfind from position 0
// is a prefix test, so whatever follows the prefix is ignored.
std::vector<std::string> badFiles(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("index.json.bad-", 0) == 0) out.push_back(e.path().string());
    }
    return out;
}

}  // namespace

TEST(UploadQueue, WritesIndexInTheDocumentedForm) {
    TempDir dir;
    const std::string folder = dir.path() + "/nested/upload_queue";
    UploadQueue queue(folder);
    queue.load();  // no folder yet: empty, nothing created
    EXPECT_FALSE(fs::exists(folder));

    UploadItem item = makeItem("a1");
    item.capture_context = {{"source", "screenshot"}, {"note", "Продано"}};
    queue.enqueue(item);
    // The form is fixed to the byte: keys in alphabetical order at both levels, two-space indent,
    // Cyrillic text written as UTF-8 and not escaped, and a newline at the end. Fields left unset
    // are written with their defaults.
    const std::string expected =
        "[\n"
        "  {\n"
        "    \"attempts\": 0,\n"
        "    \"capture_context\": {\n"
        "      \"note\": \"Продано\",\n"
        "      \"source\": \"screenshot\"\n"
        "    },\n"
        "    \"category\": \"scan\",\n"
        "    \"content_type\": \"image/jpeg\",\n"
        "    \"created_at\": 1700000000000,\n"
        "    \"duration_ms\": 0,\n"
        "    \"file_path\": \"/data/output/a1.jpg\",\n"
        "    \"id\": \"a1\",\n"
        "    \"object_key\": \"\",\n"
        "    \"size_bytes\": 1234,\n"
        "    \"status\": \"pending\"\n"
        "  }\n"
        "]\n";
    EXPECT_EQ(readFile(folder + "/index.json"), expected);
    EXPECT_FALSE(fs::exists(folder + "/index.json.tmp"));

    // Removing the last item leaves an empty array in the file; the index is not deleted.
    queue.remove("a1");
    EXPECT_EQ(readFile(folder + "/index.json"), "[]\n");
}

TEST(UploadQueue, ReadsMembersByTheirAcceptedTypes) {
    TempDir dir;
    // For attempts, true counts as 1, and fractions are cut, so 2.9 gives 2. A string for
    // attempts, false for size_bytes, null for status and the bare 7 each cost just that one item.
    // "SCAN" does not match scan, because case matters, and falls back to video.
    writeFile(dir.path() + "/index.json", R"([
      {"id": "t", "attempts": true, "size_bytes": 1.5e3, "duration_ms": 2.9, "category": "SCAN", "extra": 1},
      {"id": "f", "attempts": 2.9, "status": "weird"},
      {"id": "bad1", "attempts": "3"},
      {"id": "bad2", "size_bytes": false},
      {"id": "bad3", "status": null},
      7,
      {"id": "last"}
    ] trailing text is not read)");
    UploadQueue queue(dir.path());
    queue.load();
    const auto items = queue.snapshot();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].id, "t");
    EXPECT_EQ(items[0].attempts, 1);
    EXPECT_EQ(items[0].size_bytes, 1500);
    EXPECT_EQ(items[0].duration_ms, 2);
    EXPECT_EQ(items[0].category, UploadCategory::video);
    EXPECT_EQ(items[0].status, "pending");
    EXPECT_TRUE(items[0].capture_context.is_object() && items[0].capture_context.empty());
    EXPECT_EQ(items[1].attempts, 2);
    EXPECT_EQ(items[2].id, "last");

    // A status outside the four is kept but neither offered nor counted.
    EXPECT_EQ(queue.pendingItems().size(), 2u);
    // Starting from -1 shows that counts writes both results. total is 3 because it includes the
    // item with the unknown status, which pendingCount leaves out.
    std::int32_t uploaded = -1, total = -1;
    queue.counts(uploaded, total);
    EXPECT_EQ(uploaded, 0);
    EXPECT_EQ(total, 3);
    EXPECT_EQ(queue.pendingCount(), 2);
}

TEST(UploadQueue, NumbersAreTakenOnlyWhereTheirFieldCanHoldThem) {
    constexpr std::int64_t kRefused = -12345;  // stands for an item the index refuses
    // Each row sets one of the two member pointers and leaves the other null, since attempts has
    // 32 bits and the other fields have 64.
    struct Case {
        const char* item;
        std::int64_t UploadItem::*field64;
        std::int32_t UploadItem::*field32;
        std::int64_t expected;
    };
    // The fraction is cut toward zero before the range is judged: 2147483647.5 and -2147483648.9
    // still fit 32 bits, while 2147483648.0 is one too many. -9223372036854775808.0 is exactly the
    // lowest 64-bit value and is accepted; 9223372036854775808 is one past the highest and is
    // refused.
    const Case cases[] = {
        {R"({"attempts":2147483647.5})", nullptr, &UploadItem::attempts, 2147483647},
        {R"({"attempts":-2147483648.9})", nullptr, &UploadItem::attempts, -2147483648LL},
        {R"({"attempts":2147483648.0})", nullptr, &UploadItem::attempts, kRefused},
        {R"({"attempts":4294967296})", nullptr, &UploadItem::attempts, kRefused},
        {R"({"attempts":1e300})", nullptr, &UploadItem::attempts, kRefused},
        {R"({"size_bytes":9223372036854775807})", &UploadItem::size_bytes, nullptr, INT64_MAX},
        {R"({"size_bytes":9223372036854775808})", &UploadItem::size_bytes, nullptr, kRefused},
        {R"({"size_bytes":9.3e18})", &UploadItem::size_bytes, nullptr, kRefused},
        {R"({"created_at":-9223372036854775808.0})", &UploadItem::created_at, nullptr, INT64_MIN},
        {R"({"duration_ms":-1e19})", &UploadItem::duration_ms, nullptr, kRefused},
    };
    for (const auto& c : cases) {
        UploadItem item;
        try {
            tarvel::upload::itemFromJson(nlohmann::json::parse(c.item), item);
        } catch (const nlohmann::json::type_error&) {
            // A throw is right just for the rows marked kRefused. If such a row did not throw, the
            // comparison below would fail instead, as no row's text holds -12345.
            EXPECT_EQ(c.expected, kRefused) << c.item;
            continue;
        }
        EXPECT_EQ(c.field64 ? item.*c.field64 : item.*c.field32, c.expected) << c.item;
    }
}

TEST(UploadQueue, UnreadableIndexIsSetAsideBeforeTheNextSaveAndReadableItemsStay) {
    TempDir dir;
    // The second item is refused for its string attempts. One refused item is enough to have the
    // whole file set aside, although the first item loads and stays in the queue.
    const std::string original = R"([{"id": "keep"}, {"id": "broken", "attempts": "x"}])";
    writeFile(dir.path() + "/index.json", original);
    UploadQueue queue(dir.path());
    queue.load();
    ASSERT_EQ(queue.snapshot().size(), 1u);
    EXPECT_TRUE(badFiles(dir.path()).empty()) << "load itself writes nothing";

    queue.enqueue(makeItem("new"));
    const auto bad = badFiles(dir.path());
    ASSERT_EQ(bad.size(), 1u);
    // The copy holds the original bytes, so the refused item can still be recovered from it after
    // the index has been rewritten.
    EXPECT_EQ(readFile(bad[0]), original);

    UploadQueue again(dir.path());
    again.load();
    const auto items = again.snapshot();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].id, "keep");
    EXPECT_EQ(items[1].id, "new");

    queue.markFailed("new");  // later saves do not set aside again
    EXPECT_EQ(badFiles(dir.path()).size(), 1u);
}

TEST(UploadQueue, NonArrayOrBrokenFilesLoadEmpty) {
    // An array cut off in its first item gives no items, not a partial one. The empty file counts
    // as unreadable too and is set aside like the others.
    for (const std::string text : {"", "{}", "42", "[{\"id\": \"x\"", "not json"}) {
        TempDir dir;
        writeFile(dir.path() + "/index.json", text);
        UploadQueue queue(dir.path());
        queue.load();
        EXPECT_TRUE(queue.snapshot().empty()) << text;
        EXPECT_EQ(readFile(dir.path() + "/index.json"), text) << "left untouched until the next save";
        queue.enqueue(makeItem("n"));
        EXPECT_EQ(badFiles(dir.path()).size(), 1u) << text;
    }
}

// An index nested past the parser's bound is an unreadable index: it loads empty and is set aside
// at the next save, and nothing walks the deep value. Just at the bound the item is read.
TEST(UploadQueue, DeepIndexIsSetAside) {
    // In the third text the index array, the item and capture_context already make three levels,
    // so kJsonMaxDepth - 2 more arrays go one past the bound. The text after the loop uses
    // kJsonMaxDepth - 3 and lands exactly on it.
    const std::string deepTexts[] = {
        tarvel::testkit::nestedArrays(100000),
        "[" + tarvel::testkit::nestedObjects(60000) + "]",
        R"([{"id": "x", "capture_context": {"k": )" + tarvel::testkit::nestedArrays(tarvel::kJsonMaxDepth - 2) + "}}]",
    };
    for (const std::string& text : deepTexts) {
        TempDir dir;
        writeFile(dir.path() + "/index.json", text);
        UploadQueue queue(dir.path());
        queue.load();
        EXPECT_TRUE(queue.snapshot().empty()) << text.size();
        queue.enqueue(makeItem("n"));
        const auto bad = badFiles(dir.path());
        ASSERT_EQ(bad.size(), 1u) << text.size();
        // Compared inside EXPECT_TRUE, so a failure prints the short message and not the huge
        // text.
        EXPECT_TRUE(readFile(bad[0]) == text) << "the deep index was not kept";
    }
    TempDir dir;
    writeFile(dir.path() + "/index.json",
              R"([{"id": "x", "capture_context": {"k": )" + tarvel::testkit::nestedArrays(tarvel::kJsonMaxDepth - 3) + "}}]");
    UploadQueue queue(dir.path());
    queue.load();
    ASSERT_EQ(queue.snapshot().size(), 1u);
    EXPECT_EQ(queue.snapshot()[0].id, "x");
}

TEST(UploadQueue, MarksActOnTheFirstItemOfAnIdAndUnknownIdsWriteNothing) {
    TempDir dir;
    UploadQueue queue(dir.path());
    // Ids need not be unique: enqueue takes both. The marks below reach the first one, whose
    // attempts become 2, while the second keeps 0.
    queue.enqueue(makeItem("dup"));
    queue.enqueue(makeItem("dup"));
    queue.markRetry("dup");
    queue.markRetry("dup");
    queue.markUploading("dup");
    auto items = queue.snapshot();
    EXPECT_EQ(items[0].attempts, 2);
    EXPECT_EQ(items[0].status, "uploading");
    EXPECT_EQ(items[1].attempts, 0);

    queue.markFailed("dup");
    queue.markUploaded("dup", "obj/1");  // also from failed
    items = queue.snapshot();
    EXPECT_EQ(items[0].status, "uploaded");
    EXPECT_EQ(items[0].object_key, "obj/1");

    const std::string index = dir.path() + "/index.json";
    // An unchanged inode after the two calls shows that an unknown id causes no save at all, not
    // merely a save of the same content.
    const ino_t before = inodeOf(index);
    queue.remove("nobody");
    queue.markFailed("nobody");
    EXPECT_EQ(inodeOf(index), before);

    // Takes out the first of the two, which was uploaded. The one left is the second, still
    // pending as it was queued.
    queue.remove("dup");
    items = queue.snapshot();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].status, "pending");
}

TEST(UploadQueue, RecoverInterruptedSavesOnlyWhenSomethingChanged) {
    TempDir dir;
    const std::string index = dir.path() + "/index.json";
    {
        UploadQueue queue(dir.path());
        queue.enqueue(makeItem("a", "uploading"));
        queue.enqueue(makeItem("b", "uploaded"));
        queue.enqueue(makeItem("c", "uploading"));
    }
    UploadQueue queue(dir.path());
    queue.load();
    // Taken after load, so the change of inode can come only from recoverInterrupted. It makes a
    // and c pending again; b is uploaded and stays out of the count of 2.
    ino_t before = inodeOf(index);
    queue.recoverInterrupted();
    EXPECT_NE(inodeOf(index), before);
    EXPECT_EQ(queue.pendingCount(), 2);

    // Nothing is marked uploading any more, so the second call has nothing to change and must not
    // save.
    before = inodeOf(index);
    queue.recoverInterrupted();
    EXPECT_EQ(inodeOf(index), before);
}

TEST(UploadQueue, LeftoverTemporaryFileIsReplaced) {
    TempDir dir;
    writeFile(dir.path() + "/index.json.tmp", std::string(10000, 'x'));
    UploadQueue queue(dir.path());
    queue.enqueue(makeItem("a"));
    EXPECT_FALSE(fs::exists(dir.path() + "/index.json.tmp"));
    UploadQueue again(dir.path());
    again.load();
    EXPECT_EQ(again.snapshot().size(), 1u);
}

// One capture whose text is not UTF-8 used to stay in memory and make every later save throw, so
// the valid captures queued after it never reached the disk.
TEST(UploadQueue, InvalidUtf8ItemIsRefusedAndLaterItemsAreStillSaved) {
    TempDir dir;
    UploadQueue queue(dir.path());
    ASSERT_TRUE(queue.enqueue(makeItem("a")));
    const std::string before = readFile(dir.path() + "/index.json");
    // The byte 0xff cannot occur in UTF-8, and 0xc3 opens a two-byte character whose second byte
    // is absent here. The second case shows that text inside capture_context is checked as well as
    // the plain fields.
    UploadItem bad = makeItem("b");
    bad.file_path = "\xff\xfe";
    EXPECT_FALSE(queue.enqueue(bad));
    UploadItem badContext = makeItem("b2");
    badContext.capture_context["uin"] = "\xc3";
    EXPECT_FALSE(queue.enqueue(badContext));
    EXPECT_EQ(readFile(dir.path() + "/index.json"), before);
    EXPECT_EQ(queue.snapshot().size(), 1u);

    ASSERT_TRUE(queue.enqueue(makeItem("c")));
    EXPECT_NO_THROW(queue.markUploaded("c", "bad\xff key"));  // refused change, item stays pending
    // This save writes the whole index, c included. It would fail if the bad object key had stayed
    // in c after the refused change.
    EXPECT_NO_THROW(queue.markUploaded("a", "objects/a"));
    UploadQueue again(dir.path());
    again.load();
    const auto items = again.snapshot();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].id, "a");
    EXPECT_EQ(items[0].status, "uploaded");
    EXPECT_EQ(items[1].id, "c");
    EXPECT_EQ(items[1].status, "pending");
}

// A link planted where the temporary index goes is removed, never written through.
TEST(UploadQueue, LinkPlantedAtTheTemporaryIsNotFollowed) {
    TempDir dir;
    TempDir elsewhere;
    const std::string victim = elsewhere.path() + "/victim";
    writeFile(victim, "precious");
    fs::create_symlink(victim, dir.path() + "/index.json.tmp");
    UploadQueue queue(dir.path());
    ASSERT_TRUE(queue.enqueue(makeItem("a")));
    EXPECT_EQ(readFile(victim), "precious");
    // symlink_status looks at the link itself, not at its target, so this holds once the link is
    // gone, whatever became of the file it pointed to.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() + "/index.json.tmp")));
    UploadQueue again(dir.path());
    again.load();
    EXPECT_EQ(again.snapshot().size(), 1u);
}

// The order is APPDATA, XDG_CONFIG_HOME, .config under HOME, then the start folder. An empty
// APPDATA counts as not set, and a path under APPDATA has a different tail from the other two.
TEST(UploadQueue, DefaultFolderFollowsTheEnvironment) {
    struct Saved {
        const char* name;
        std::string value;
        bool set;
    };
    // Values are copied because a later setenv or unsetenv may invalidate the pointer getenv gave.
    // The flag keeps a variable that was unset apart from one that was empty.
    std::vector<Saved> saved;
    for (const char* n : {"APPDATA", "XDG_CONFIG_HOME", "HOME"}) {
        const char* v = std::getenv(n);
        saved.push_back({n, v ? v : "", v != nullptr});
    }
    ::setenv("APPDATA", "", 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", "/home/op", 1);
    EXPECT_EQ(tarvel::upload::defaultQueueDir(), "/home/op/.config/norbask-scanner/upload_queue");
    ::setenv("XDG_CONFIG_HOME", "/xdg", 1);
    EXPECT_EQ(tarvel::upload::defaultQueueDir(), "/xdg/norbask-scanner/upload_queue");
    ::setenv("APPDATA", "/appdata", 1);
    EXPECT_EQ(tarvel::upload::defaultQueueDir(), "/appdata/Norbask/scanner/upload_queue");
    ::unsetenv("APPDATA");
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("HOME");
    // None configured: in the start folder, absolute, as the rest of the data folder.
    EXPECT_EQ(tarvel::upload::defaultQueueDir(), tarvel::startFolder() + "/upload_queue");
    // Puts the process environment back for the tests that follow. The checks above are EXPECT,
    // which carry on after a failure, so a failed one does not skip this.
    for (const auto& s : saved) {
        if (s.set) {
            ::setenv(s.name, s.value.c_str(), 1);
        } else {
            ::unsetenv(s.name);
        }
    }
}

TEST(UploadQueue, KnownCaptureSources) {
    for (const char* s : {"recording", "screenshot", "confidence_hold", "decoded_frame"}) {
        EXPECT_TRUE(tarvel::upload::isKnownCaptureSource(s)) << s;
    }
    // The match is exact: a capital letter or a trailing space makes the source unknown.
    for (const char* s : {"", "Recording", "recording ", "photo"}) {
        EXPECT_FALSE(tarvel::upload::isKnownCaptureSource(s)) << s;
    }
}

// A crash in the middle of rewriting the index never costs a queued capture. The child is killed at
// chosen points of its save: the file-size limit ends it with SIGXFSZ the moment any file it writes
// passes that many bytes, so a save that rewrote the index in place would be caught every time.
TEST(UploadQueue, ThousandItemsSurviveKillDuringSave) {
    TempDir dir;
    constexpr int kItems = 1000;
    nlohmann::json doc = nlohmann::json::array();
    for (int i = 0; i < kItems; ++i) doc.push_back(tarvel::upload::itemToJson(makeItem("item" + std::to_string(i))));
    // Same form as a real save, indent and final newline included.
    const std::string seed = doc.dump(2) + "\n";
    writeFile(dir.path() + "/index.json", seed);
    // The limits stop the save at its first byte, near the start, halfway and close to the end.
    // Even the last one is passed, because "uploading" is two bytes longer than "pending", so the
    // new index has seed.size() + 2 bytes.
    for (const rlim_t limit : {rlim_t{0}, rlim_t{1}, rlim_t{4096}, rlim_t{seed.size() / 2}, rlim_t{seed.size() - 1}}) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child must leave through _exit. Returning from the test would run the destructor of
        // dir and delete the folder that the parent is about to check.
        if (child == 0) {
            ::signal(SIGXFSZ, SIG_DFL);
            const rlimit cap{limit, limit};
            if (::setrlimit(RLIMIT_FSIZE, &cap) != 0) ::_exit(3);
            UploadQueue queue(dir.path());
            queue.load();
            queue.markUploading("item7");
            ::_exit(0);  // the save went through although it should have been stopped
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Death by SIGXFSZ proves that the save was really cut short. A normal exit means it was
        // not: status 0 if the save finished, 3 if the limit could not be set.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "limit " << limit << " status " << status;

        UploadQueue queue(dir.path());
        queue.load();
        const auto items = queue.snapshot();
        ASSERT_EQ(items.size(), static_cast<std::size_t>(kItems)) << "limit " << limit;
        for (int i = 0; i < kItems; ++i) EXPECT_EQ(items[i].id, "item" + std::to_string(i));
        // The change to item7 was lost with the killed save, and the index still holds the state
        // before it.
        EXPECT_EQ(items[7].status, "pending");
        EXPECT_TRUE(badFiles(dir.path()).empty());
        // The index is still the seed to the byte, so the next limit starts from the same file.
        EXPECT_EQ(readFile(dir.path() + "/index.json"), seed) << "limit " << limit;
    }
}
