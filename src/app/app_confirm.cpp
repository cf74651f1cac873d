// The confirmation phase, the register lookup threads and the session lists.

#include "app/app_state.h"

#include "core/log.h"

#include <algorithm>
#include <ctime>
#include <thread>

namespace tarvel {

using namespace appdetail;

namespace {

// Runs the confirmation step: freezes the frame of a read code, looks the code up in the register,
// and returns to scanning when the user accepts or dismisses it. transitionToConfirm starts the
// lookup, whose detached thread posts its answer into LookupShared; acceptLocked then moves code
// and answer into the session lists. Two locks are involved, and where both are held the State
// mutex is taken first and the lookup mutex second. The lookup thread takes just the second.
// Sequence numbers decide whether an answer still belongs to the code on screen, and history and
// lastConfirmed fill in answers that came after the acceptance.
std::string localHourMinute() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M", &tm);
    return buf;
}

}  // namespace

// Expects the State mutex to be held. The overlay's corners are fractions of the frame size and
// come from the first source that fits: the detection's quad, the result's pixel quad, or a small
// square in the middle.
void App::State::transitionToConfirm(const std::string& code, const cv::Mat& frame, const Result* result) {
    clearHold();
    confirmCode = code;
    // A plain cv::Mat assignment would share the pixels, and a later write into the caller's
    // buffer would change the frozen picture.
    frozenFrame = frame.clone();
    confirmOverlay = ConfirmOverlay{};
    ConfirmOverlay& o = confirmOverlay;
    o.hasFrame = !frame.empty();
    o.frameWidth = frame.cols;
    o.frameHeight = frame.rows;
    o.confirmStartMs = nowMs();
    if (o.hasFrame) {
        const int w = frame.cols;
        const int h = frame.rows;
        bool filled = false;
        if (result && result->detection && result->detection->quad) {
            const auto& q = *result->detection->quad;
            for (int i = 0; i < 4; ++i) {
                o.quad[2 * i] = q[i].x;
                o.quad[2 * i + 1] = q[i].y;
            }
            filled = true;
        }
        if (!filled && result) {
            bool inside = true;
            bool allZero = true;
            for (const cv::Point& p : result->quad) {
                // A corner exactly on the right or bottom edge still counts as inside. One corner
                // outside rejects the whole quad, and four corners at 0,0 are treated as no quad.
                if (p.x < 0 || p.y < 0 || p.x > w || p.y > h) inside = false;
                if (p.x != 0 || p.y != 0) allZero = false;
            }
            if (inside && !allZero) {
                // The pixel quad runs the other way round from the detection's corners.
                for (int i = 0; i < 4; ++i) {
                    const cv::Point& p = result->quad[3 - i];
                    o.quad[2 * i] = static_cast<float>(p.x) / w;
                    o.quad[2 * i + 1] = static_cast<float>(p.y) / h;
                }
                filled = true;
            }
        }
        if (!filled) {
            const int m = std::min(w, h);
            // The square is 64 pixels wide, or as wide as the short side allows. For 640x480 half
            // is 32 and the centre 320,240, so x runs from 288/640 = 0.45 to 352/640 = 0.55.
            const int half = m <= 64 ? m / 2 : 32;
            const int cx = w / 2;
            const int cy = h / 2;
            const float x0 = static_cast<float>(cx - half) / w, x1 = static_cast<float>(cx + half) / w;
            const float y0 = static_cast<float>(cy - half) / h, y1 = static_cast<float>(cy + half) / h;
            const float q[8] = {x0, y0, x1, y0, x1, y1, x0, y1};
            std::copy(q, q + 8, o.quad);
        }
    }
    ++frameGeneration;
    phase = ScanPhase::confirm;
    beepLocked();
    startLookupLocked(code, false);
}

// Does not stop a running lookup. Its thread goes on and still delivers to the cache and, if the
// code was accepted meanwhile, to the accepted entry.
void App::State::resumeScanning() {
    clearHold();
    confirmCode.clear();
    frozenFrame = cv::Mat();
    confirmOverlay = ConfirmOverlay{};
    ++frameGeneration;
    phase = ScanPhase::scanning;
    app.lookup_->busy.store(false);
    app.lookup_->ready.store(false);
}

// Ends in one of four ways: lookups are off and an empty result is ready at once, a running lookup
// for the same code is joined, a recent failure is shown again, or a new thread is started. The
// old result is cleared first in all of them, so the card of the previous code cannot appear under
// the new one.
void App::State::startLookupLocked(const std::string& uin, bool ignoreEnabled) {
    std::shared_ptr<LookupShared> shared = app.lookup_;
    const bool enabled = ignoreEnabled || app.lookupEnabled_.load();
    uint64_t seq = 0;
    giis::ProxyConfig proxy;
    {
        std::lock_guard<std::mutex> lk(shared->mutex);
        shared->result = giis::LookupResult{};
        shared->resultUin.clear();
        shared->busy.store(true);
        shared->ready.store(false);
        if (!enabled) {
            // A fresh number is taken even though nothing is asked. If lookup 4 is still running,
            // the current number becomes 5 and the answer to 4 no longer reaches the screen.
            shared->currentSeq = ++shared->lastSeq;
            shared->busy.store(false);
            shared->ready.store(true);
            return;
        }
        // The same code read again while its lookup runs waits for that lookup's answer.
        const auto running = shared->inFlight.find(uin);
        if (running != shared->inFlight.end()) {
            shared->currentSeq = running->second;
            return;
        }
        // A lookup that failed a moment ago is not repeated yet: its answer stands for now.
        const auto failed = shared->failed.find(uin);
        if (failed != shared->failed.end()) {
            if (nowNs() < failed->second.retryAtNs) {
                shared->currentSeq = ++shared->lastSeq;
                shared->result = failed->second.result;
                shared->resultUin = uin;
                shared->busy.store(false);
                shared->ready.store(true);
                return;
            }
            shared->failed.erase(failed);
        }
        seq = ++shared->lastSeq;
        shared->currentSeq = seq;
        proxy = shared->proxy;
        // Counted and registered before the thread exists, so shutdown and a second read of the
        // same code already see it. The catch block at the end has to undo both.
        ++shared->running;
        shared->inFlight[uin] = seq;
    }
    // The thread holds the shared lookup state, not the application: a register that never
    // answers delays neither the next confirmation nor the shutdown.
    auto body = [shared, fn = lookupFn, clk = clock, uin, proxy, seq] {
        giis::LookupResult r;
        // An exception that left a detached thread would end the whole process, so it is turned
        // into a result with an error text.
        try {
            r = fn(uin, proxy);
        } catch (const std::exception& e) {
            r = giis::LookupResult{};
            r.error = e.what();
        } catch (...) {
            r = giis::LookupResult{};
            r.error = "lookup failed";
        }
        {
            std::lock_guard<std::mutex> lk(shared->mutex);
            shared->cacheResult(uin, r);
            shared->inFlight.erase(uin);
            if (giis::classifyStatus(r, 0) == giis::kVerdictFailed) {
                const int64_t asked = int64_t{r.retryAfterSec} * 1000 * kNsPerMs;
                // The longer of the two pauses wins, so a wait the register asks for can lengthen
                // the built-in pause but not shorten it. The count is widened to 64 bits before
                // multiplying, since nanoseconds soon exceed 32.
                const int64_t pause = std::max<int64_t>(kFailedLookupPauseNs, asked);
                if (shared->failed.size() >= kLookupCacheCap) shared->failed.clear();
                shared->failed[uin] = LookupShared::FailedLookup{clk() + pause, r};
            }
            if (seq == shared->accepted.seq) {
                shared->accepted.answered = true;
                shared->accepted.result = r;
            }
            // An answer whose number is no longer current leaves result, busy and ready untouched,
            // as they now describe another code.
            if (seq == shared->currentSeq) {
                shared->result = r;
                shared->resultUin = uin;
                shared->busy.store(false);
                shared->ready.store(true);
            }
            --shared->running;
        }
        shared->finished.notify_all();
    };
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::exception& e) {
        logf("[App] register lookup thread not started: %s\n", e.what());
        std::lock_guard<std::mutex> lk(shared->mutex);
        --shared->running;
        // If the entry stayed, the next read of this code would wait for a lookup that does not
        // run; if the running count stayed, shutdown would wait out its full time limit.
        shared->inFlight.erase(uin);
        shared->result.error = "lookup thread not started";
        shared->resultUin = uin;
        shared->busy.store(false);
        shared->ready.store(true);
    }
}

// The caller holds the State mutex. resumeScanning has to come last because it clears confirmCode,
// which the counters, the lists and lastConfirmed read before it.
void App::State::acceptLocked(bool withHistoryRow) {
    ++confirmedCount;
    sessionCounters.onConfirmed(confirmCode);
    if (decodedCodes.size() < kListCap) decodedCodes.push_back(confirmCode);
    const bool enabled = app.lookupEnabled_.load();
    LookupShared& shared = *app.lookup_;
    bool ready = false;
    giis::LookupResult card;
    bool haveCard = false;
    {
        std::lock_guard<std::mutex> lk(shared.mutex);
        ready = shared.ready.load();
        // Only the card of the code on screen counts; a late answer for an earlier code does not.
        if (ready && shared.resultUin == confirmCode) {
            card = shared.result;
            haveCard = true;
        }
        shared.accepted = LookupShared::AcceptedLookup{};
        const auto asking = shared.inFlight.find(confirmCode);
        // When the answer is still on its way, its number is noted here so that the lookup thread
        // can store the answer for lastConfirmed even after the screen has moved to another code.
        if (!haveCard && asking != shared.inFlight.end() && asking->second == shared.currentSeq) {
            shared.accepted.seq = asking->second;
            shared.accepted.uin = confirmCode;
        }
    }
    if (withHistoryRow && history.size() < kListCap) {
        ScanHistoryEntry row;
        row.uin = confirmCode;
        row.lookupSkipped = !enabled;
        if (haveCard) {
            row.statusText = card.statusText;
            row.statusGood = card.ok && card.statusGood;
            row.lookup = card;
            // A card fetched through giisLookup can be present while lookups are off. The row then
            // shows it but stays marked as skipped, and history leaves it alone.
            row.lookupComplete = enabled;
        }
        row.time = localHourMinute();
        history.push_back(std::move(row));
    }
    lastConfirmed.uin = confirmCode;
    lastConfirmed.lookup = haveCard ? card : giis::LookupResult{};
    lastConfirmed.lookupComplete = haveCard || (ready && !enabled);
    resumeScanning();
}

void App::confirm() {
    std::lock_guard<std::mutex> lock(s_->mutex);
    if (s_->phase != ScanPhase::confirm) return;
    s_->acceptLocked(true);
}

void App::dismissConfirm() {
    std::lock_guard<std::mutex> lock(s_->mutex);
    if (s_->phase == ScanPhase::confirm) s_->resumeScanning();
}

ScanPhase App::scanPhase() {
    std::lock_guard<std::mutex> lock(s_->mutex);
    return s_->phase;
}

cv::Mat App::previewFrame() {
    std::lock_guard<std::mutex> lock(s_->mutex);
    // The clone gives the caller pixels of its own, to be used after the lock is released.
    if (s_->phase == ScanPhase::confirm && !s_->frozenFrame.empty()) return s_->frozenFrame.clone();
    return s_->preview.clone();
}

ConfirmOverlay App::confirmOverlay() {
    std::lock_guard<std::mutex> lock(s_->mutex);
    return s_->confirmOverlay;
}

std::string App::confirmCode() {
    std::lock_guard<std::mutex> lock(s_->mutex);
    return s_->confirmCode;
}

uint64_t App::confirmedCount() {
    std::lock_guard<std::mutex> lock(s_->mutex);
    return s_->confirmedCount;
}

giis::LookupResult App::giisResult() {
    std::lock_guard<std::mutex> lk(lookup_->mutex);
    return lookup_->result;
}

bool App::giisResultFor(const std::string& uin, giis::LookupResult& out) {
    // The ready flag is a quick test without the lock. The code must still be compared under the
    // lock, because another lookup may have replaced the result in between.
    if (uin.empty() || !lookup_->ready.load()) return false;
    std::lock_guard<std::mutex> lk(lookup_->mutex);
    if (lookup_->resultUin != uin) return false;
    out = lookup_->result;
    return true;
}

void App::giisLookup(const std::string& uin) {
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->startLookupLocked(uin, true);
}

void App::setGiisProxyConfig(giis::ProxyConfig proxy) {
    std::lock_guard<std::mutex> lk(lookup_->mutex);
    lookup_->proxy = std::move(proxy);
}

// Late answers are filled into the copy that is returned, not into the stored rows, so the cache
// is asked again on every call. A row whose answer is not in the cache is returned unfinished.
std::vector<ScanHistoryEntry> App::history() {
    std::lock_guard<std::mutex> lock(s_->mutex);
    std::vector<ScanHistoryEntry> rows = s_->history;
    std::lock_guard<std::mutex> lk(lookup_->mutex);
    for (ScanHistoryEntry& row : rows) {
        if (row.lookupComplete || row.lookupSkipped) continue;
        auto it = lookup_->cache.find(row.uin);
        if (it == lookup_->cache.end()) continue;
        row.lookup = it->second;
        row.lookupComplete = true;
        row.statusText = it->second.statusText;
        row.statusGood = it->second.ok && it->second.statusGood;
    }
    return rows;
}

std::vector<std::string> App::decodedCodes() {
    std::lock_guard<std::mutex> lock(s_->mutex);
    return s_->decodedCodes;
}

App::SessionCounts App::sessionCounters() {
    std::lock_guard<std::mutex> lock(s_->mutex);
    const auto& c = s_->sessionCounters;
    return SessionCounts{c.decoded, c.confirmed, c.confirmed_unique, c.file_decoded};
}

uint64_t App::resultCount() {
    std::lock_guard<std::mutex> lock(s_->mutex);
    return s_->resultCount;
}

std::string App::lastCode() {
    std::lock_guard<std::mutex> lock(s_->mutex);
    return s_->lastCode;
}

int64_t App::msSinceLastCode() {
    std::lock_guard<std::mutex> lock(s_->mutex);
    // Zero stands for no code read yet and is reported as -1, which a real age is not confused
    // with.
    if (s_->lastCodeTimeMs == 0) return -1;
    return s_->nowMs() - s_->lastCodeTimeMs;
}

App::ConfirmedScan App::lastConfirmed() {
    std::lock_guard<std::mutex> lock(s_->mutex);
    ConfirmedScan last = s_->lastConfirmed;
    if (last.lookupComplete) return last;
    std::lock_guard<std::mutex> lk(lookup_->mutex);
    const LookupShared::AcceptedLookup& accepted = lookup_->accepted;
    // The code is compared as well as the answered flag, so an answer is attached just to the scan
    // it was asked for.
    if (accepted.answered && accepted.uin == last.uin) {
        last.lookup = accepted.result;
        last.lookupComplete = true;
    }
    return last;
}

}  // namespace tarvel
