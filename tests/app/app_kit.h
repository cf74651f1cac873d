#pragma once
// Shared pieces of the application tests: a private data folder, the trained models, video clips
// of independent-encoder symbols, a hand-driven clock and a sound output that counts.

#include "app/app.h"
#include "core/config.h"
#include "core/model_store.h"
#include "kit/clips.h"
#include "kit/program_run.h"
#include "kit/wait_until.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>

namespace tarvel::apptest {

namespace fs = std::filesystem;

// A fresh data folder for one test: config.json, the upload queue and the captures go there.
class DataFolder {
public:
    DataFolder() {
        setenv("XDG_CONFIG_HOME", root().c_str(), 1);
        setenv("HOME", root().c_str(), 1);
        unsetenv("APPDATA");
    }
    const std::string& root() const { return folder_.path(); }
    std::string data() const { return root() + "/norbask-scanner"; }
    std::string file(const std::string& name) const { return folder_.file(name); }

    // Settings a test starts from: no update check, uploads to a port nobody listens on.
    void writeConfig(const std::function<void(Config&)>& change = {}) const {
        Config cfg;
        cfg.auto_update_check = false;
        cfg.update_manifest_url.clear();
        cfg.ingest_base_url = "http://127.0.0.1:9";
        cfg.device_id = "d-00000001";
        if (change) change(cfg);
        fs::create_directories(data());
        cfg.saveTo(data() + "/config.json");
    }
    void writeConsent(int value) const {
        fs::create_directories(data());
        std::ofstream(data() + "/upload_consent.json") << "{\"UploadConsent\": " << value << "}";
    }

private:
    testkit::TempFolder folder_;
};

inline std::string modelPath(const std::string& name) {
    for (const char* ext : {".snet", ".onnx"}) {
        const fs::path p = fs::path(TARVEL_MODELS_DIR) / (name + ext);
        if (fs::exists(p)) return p.string();
    }
    return {};
}

inline bool fillModelStore(ModelStore& store) {
    for (const char* name : {"aligned_detector", "aligned_constellation_rect", "aligned_constellation_square", "square",
                             "rect", "aligned_square16"}) {
        const std::string path = modelPath(name);
        if (path.empty()) return false;
        std::ifstream in(path, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        store.put(name, std::move(bytes));
    }
    return true;
}

// An MJPG AVI of `frames` frames of a symbol (dark marks) on a finely grained metal surface; the
// symbol appears from frame `firstSymbolFrame` on (-1: never).
inline void writeClip(const std::string& path, const std::string& uin, int frames, int firstSymbolFrame,
                      int width = 640, int height = 480, double fps = 15.0) {
    testkit::ClipSpec c;
    c.uin = firstSymbolFrame >= 0 ? uin : std::string();
    c.frames = frames;
    c.firstSymbolFrame = std::max(firstSymbolFrame, 0);
    c.width = width;
    c.height = height;
    c.fps = fps;
    c.texture = false;
    ASSERT_NO_THROW(testkit::writeSymbolClip(path, c)) << path;
}

// Ticks until the condition holds or the time limit passes; true when it held.
inline bool tickUntil(App& app, const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20),
                      std::chrono::milliseconds pause = std::chrono::milliseconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        app.tick();
        if (done()) return true;
        std::this_thread::sleep_for(pause);
    }
    return done();
}

inline bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return testkit::waitUntil(done, limit, std::chrono::milliseconds(5));
}

// A clock the test moves by hand (steady nanoseconds).
struct ManualClock {
    std::shared_ptr<std::atomic<int64_t>> ns = std::make_shared<std::atomic<int64_t>>(1000000000LL);
    App::Clock fn() const {
        auto p = ns;
        return [p] { return p->load(); };
    }
    void advanceMs(int64_t ms) { ns->fetch_add(ms * 1000000LL); }
};

// Counts the signals instead of playing them.
struct CountingSound : SoundOutput {
    std::shared_ptr<std::atomic<int>> beeps = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<bool>> on = std::make_shared<std::atomic<bool>>(false);
    void start() override { on->store(true); }
    bool running() const override { return on->load(); }
    void beep() override { beeps->fetch_add(1); }
    void stop() override { on->store(false); }
};

}  // namespace tarvel::apptest
