// The frame tick and the handling of finished recognition results.

#include "app/app_state.h"
#include "app/search_region.h"

#include "core/log.h"

#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>

namespace tarvel {

using namespace appdetail;

namespace {

using SteadyClock = std::chrono::steady_clock;

// Divides nanoseconds as a double to keep the fraction: 1500000 ns gives 1.5, where a cast to
// whole milliseconds would give 1.
double msBetween(SteadyClock::time_point a, SteadyClock::time_point b) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count() / 1e6;
}

// Stricter than the decoder's own flags: the code must also be exactly 16 ASCII digits.
// handleResult relies on this test, not on Result::valid, before it accepts a code.
bool isValidUin(const Result& r) {
    if (!r.found || !r.valid || r.code.size() != 16) return false;
    for (char c : r.code) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

// Holds the application mutex from the first check to the return, so setters wait while a tick
// runs. A tick reads at most one frame and submits at most one job; results popped here come from
// jobs of earlier ticks or, if the worker is quick, none at all.
App::TickTiming App::tick() {
    const auto t0 = SteadyClock::now();
    TickTiming tt;
    State& s = *s_;
    std::unique_lock<std::mutex> lock(s.mutex);
    auto stageStart = SteadyClock::now();
    tt.lock_wait = msBetween(t0, stageStart);
    // Writes the time since the last mark and moves the mark on, so consecutive stages neither
    // overlap nor leave a gap.
    auto record = [&](double& field) {
        const auto now = SteadyClock::now();
        field = msBetween(stageStart, now);
        stageStart = now;
    };
    auto finish = [&]() {
        tt.burst = 0;
        tt.total = msBetween(t0, SteadyClock::now());
        const double stages =
            tt.lock_wait + tt.capture + tt.camera_checks + tt.recording + tt.results + tt.submit + tt.burst;
        // What no stage claimed: a total of 12 ms with stages adding up to 10.5 gives 1.5. The
        // lower bound absorbs rounding.
        tt.other = std::max(0.0, tt.total - stages);
        return tt;
    };

    if (s.phase == ScanPhase::confirm) {
        // While a code waits for the user, nothing is read, recorded or submitted. Automatic
        // confirmation accepts it without a history row and goes on with the tick.
        if (!s.autoConfirm) return finish();
        s.acceptLocked(false);
    }
    if (!s.cameraOpen && !s.fileActive) return finish();
    if (!s.pipeline || !s.worker) return finish();
    // Restarts the mark so that time spent on accepting a code lands in `other` instead of
    // inflating the capture stage.
    stageStart = SteadyClock::now();

    // Capture.
    cv::Mat raw;
    if (s.fileActive && s.fileSource) {
        if (!s.fileSource->read(raw) || raw.empty()) {
            record(tt.capture);
            return finish();
        }
    } else {
        const int64_t now = s.nowNs();
        if (s.camera.read(raw) && !raw.empty()) {
            s.readFailures = 0;
            s.lastFrameNs = now;
            if (s.prevFrameNs != 0) {
                const double interval = static_cast<double>(now - s.prevFrameNs) / kNsPerMs;
                // Intervals of 1 ms or less and pauses of 5 s or more would distort the average,
                // so they are left out. The first sample is taken as it is; later ones weigh a
                // tenth, so an average of 33 and a new 43 give 34.
                if (interval > 1.0 && interval < 5000.0)
                    s.frameIntervalEma = s.frameIntervalEma <= 0 ? interval : 0.9 * s.frameIntervalEma + 0.1 * interval;
            }
            s.prevFrameNs = now;
        } else {
            // Reached without an open camera when a file is marked active but has no source
            // object; there is no camera to lose then.
            if (!s.cameraOpen) {
                record(tt.capture);
                return finish();
            }
            bool lost = false;
            // Two rules decide the loss. A device that still reports itself open is lost by time
            // without a frame, and only while grabbing is on; a closed one is lost by counting
            // failed ticks in a row, as a good read sets the count back to 0.
            if (s.camera.isOpen()) {
                if (s.grabbing) {
                    // A camera that has not delivered a frame yet gets its full timeout from the
                    // first failed read; measured from 0 it could be lost at once.
                    if (s.lastFrameNs == 0) s.lastFrameNs = now;
                    lost = now - s.lastFrameNs >= kCameraFrameTimeoutNs;
                }
            } else {
                lost = ++s.readFailures > kReadFailureLimit;
            }
            if (lost) {
                const int index = s.camera.index();
                logf("[App] camera lost (read failures), deviceIndex=%d\n", index);
                s.lostDeviceIndex = index;
                // The clip is finished before the camera is closed and the state is reset.
                if (s.recording) s.finishRecording();
                s.clearHold();
                s.camera.close();
                s.cameraOpen = false;
                s.cameraLost = true;
                s.readFailures = 0;
                cameraBlocked_.store(false);
                s.zeroFrameCount = 0;
                // Results for frames of the lost camera no longer match and are skipped, and the
                // stripe filter starts afresh for the next source.
                ++s.frameGeneration;
                s.destripe.reset();
            }
            record(tt.capture);
            return finish();
        }
    }
    record(tt.capture);

    // Camera checks.
    if (s.cameraOpen) {
        if (!s.fileActive && s.frameCounter % kZeroFrameSampleEvery == 0) {
            // countNonZero takes a single channel only; reshape(1) views the colour channels as
            // one without copying pixels.
            if (cv::countNonZero(raw.reshape(1)) == 0) {
                // Tests for equality, so the privacy state is queried once per dark run, at the
                // fifth black sample. With one sample in six frames that is 24 frames after the
                // first.
                if (++s.zeroFrameCount == kZeroFramesForBlocked) {
                    privacyState_.store(appbridge::queryCameraPrivacy());
                    // exchange returns the old value, so the message is printed only on the change
                    // to blocked.
                    if (!cameraBlocked_.exchange(true)) {
                        std::fprintf(stderr,
                                     "[cam] BLOCKED: zero-filled frames — lens covered, device held by another "
                                     "program or access denied (privacy=%d)\n",
                                     privacyState_.load());
                        std::fflush(stderr);
                    }
                }
            } else {
                if (cameraBlocked_.load()) {
                    std::fprintf(stderr, "[cam] recovered: frames flowing again\n");
                    std::fflush(stderr);
                    cameraBlocked_.store(false);
                    privacyState_.store(0);
                }
                // One sample with any non-zero value restarts the count, so the black samples must
                // be consecutive.
                s.zeroFrameCount = 0;
            }
        }
        if (s.frameCounter % kBrightnessLogEvery == 0) {
            const cv::Scalar m = cv::mean(raw);
            const double brightness = raw.channels() > 1 ? (m[0] + m[1] + m[2]) / 3.0 : m[0];
            std::fprintf(stderr, "[cam] frame=%d mean=%.2f/255%s\n", s.frameCounter, brightness,
                         brightness < 2.0 ? "  <-- FRAME IS BLACK" : "");
            std::fflush(stderr);
        }
    }

    // Stripe filter.
    s.destripe.setMode(imgproc::parseDestripeMode(optString(s.liveOptions, "frame_destripe", "auto"),
                                                  imgproc::DestripeMode::Auto));
    // Remembered before process() so that a log line appears only when the lock is gained or lost,
    // not on each frame.
    const bool wasLocked = s.destripe.locked;
    const cv::Mat filtered = s.destripe.process(raw);
    if (wasLocked != s.destripe.locked) {
        logf("[destripe] stripe %s: period=%.2fpx snr=%.1f amp=%.4f frame=%d %dx%d\n", s.destripe.locked ? "ON" : "OFF",
             s.destripe.lockedPeriod, s.destripe.measurement.snr, s.destripe.measurement.amp, s.frameCounter, raw.cols,
             raw.rows);
    }
    record(tt.camera_checks);

    // With a debug view on, handleResult supplies the preview from the analysed frame; writing the
    // live frame here would overwrite it.
    if (!optFlag(s.liveOptions, "det_debug") && !optFlag(s.liveOptions, "loc_overlay")) s.preview = filtered;
    ++s.frameCounter;

    // Recording.
    s.checkRecordingFailure();
    if (s.recording) {
        // The limit is tested before writing, so the frame that reaches it is not added. The clip
        // gets the raw frame, without the stripe filter.
        if (s.nowNs() - s.recordStartNs >= kRecordingLimitNs) s.finishRecording();
        else s.writeRecordingFrame(raw);
    }
    record(tt.recording);

    // Results.
    while (auto r = s.worker->tryPopResult()) {
        // Made before a setting or source change that raised the generation, so it must not affect
        // the present state.
        if (r->generation != s.frameGeneration) continue;
        s.handleResult(*r);
        // A code is now waiting for confirmation; handling further results could replace it.
        if (s.phase == ScanPhase::confirm) break;
    }
    record(tt.results);

    // Next job.
    if (s.phase == ScanPhase::scanning && s.worker) {
        pipeline::PipelineJob job;
        job.input.image = std::make_shared<cv::Mat>(filtered);
        job.input.timestampMs = s.nowMs();
        job.input.frameIndex = s.frameCounter;
        // Differing data pointers mean the filter produced a new image. Only then does the raw
        // frame travel along; otherwise handleResult finds rawFrame empty and uses the frame
        // itself.
        if (filtered.data != raw.data) {
            job.input.rawImage = std::make_shared<cv::Mat>(raw);
            job.rawFrame = raw;
        }
        // The job gets its own copy, so a setter called later affects only later jobs. The region
        // values below are added to this copy and do not enter the live options.
        job.options = s.liveOptions;
        const float drawnX = s.effectiveRegionFrac(s.detRegionScaleX);
        const float drawnY = s.effectiveRegionFrac(s.detRegionScaleY);
        const RegionFractions search = detectorSearchRegion(drawnX, drawnY, filtered.cols, filtered.rows);
        job.options["det_region_frac_x"] = static_cast<double>(drawnX);
        job.options["det_region_frac_y"] = static_cast<double>(drawnY);
        job.options["det_search_frac_x"] = static_cast<double>(search.x);
        job.options["det_search_frac_y"] = static_cast<double>(search.y);
        job.generation = s.frameGeneration;
        s.worker->submit(std::move(job));
    }
    record(tt.submit);
    return finish();
}

// Runs with the mutex held, from tick(). Counts the result, updates timings and debug views, then
// decides: an unreadable code may feed the confidence hold, a valid one is logged to the clip's
// codes while recording, or else opens the confirm phase.
void App::State::handleResult(pipeline::WorkerResult& r) {
    ++resultCount;
    if (r.failed) {
        logf("[pipeline] exception on frame=%d: %s\n", r.frameIndex, logText(r.error).c_str());
        clearHold();
        return;
    }
    // Same smoothing as the frame interval: an average of 100 ms and a new 200 give 110. Failed
    // results returned above and do not count.
    procMsEma = procMsEma <= 0 ? r.procMs : 0.9 * procMsEma + 0.1 * r.procMs;
    procTimes.add(r.procMs);
    if (!r.result) {
        logf("[pipeline] frame=%d: null result\n", r.frameIndex);
        clearHold();
        return;
    }
    Result& res = *r.result;
    const bool valid = isValidUin(res);
    const pipeline::DetectionInfo* det = res.detection.get();
    if (r.frameIndex % 15 == 0) {
        logf("[tick] frame=%d proc=%.0fms yolo=%s conf=%.2f found=%d valid=%d code=%s\n", r.frameIndex, r.procMs,
             det ? (det->quad ? "quad" : "bbox") : "none", det ? det->confidence : 0.f, res.found ? 1 : 0,
             res.valid ? 1 : 0, res.code.empty() ? "-" : logText(res.code).c_str());
    }
    if (res.found && !res.code.empty() && !valid) {
        logf("[tick] frame=%d REJECTED code='%s' valid=%d len=%zu\n", r.frameIndex, logText(res.code).c_str(),
             res.valid ? 1 : 0, res.code.size());
    }

    const bool detDebug = optFlag(liveOptions, "det_debug");
    const bool locOverlay = optFlag(liveOptions, "loc_overlay");
    if (detDebug) {
        // Drawn on a clone, because r.frame may still be used below for captures and for the
        // confirm phase.
        cv::Mat overlay = r.frame.clone();
        if (det) {
            logf("[yolo] frame=%d conf=%.3f det=%s reason=%s region=(%d,%d %dx%d) in %dx%d\n", r.frameIndex,
                 det->confidence, det->quad ? "YES" : "NO", det->reason.empty() ? "-" : logText(det->reason).c_str(),
                 det->roiX, det->roiY, det->roiWidth, det->roiHeight, det->frameWidth, det->frameHeight);
            if (!overlay.empty()) {
                cv::rectangle(overlay, cv::Point(det->roiX, det->roiY),
                              cv::Point(det->roiX + det->roiWidth, det->roiY + det->roiHeight), cv::Scalar(0, 0, 255), 2,
                              cv::LINE_8);
                if (det->quad) {
                    std::vector<cv::Point> pts;
                    // Quad corners are fractions of the image, unlike the region in pixels: x =
                    // 0.5 on a 1280 wide frame becomes 640.
                    for (const cv::Point2f& p : *det->quad)
                        pts.emplace_back(static_cast<int>(p.x * overlay.cols), static_cast<int>(p.y * overlay.rows));
                    cv::polylines(overlay, pts, true, cv::Scalar(0, 255, 255), 2, cv::LINE_8);
                    char text[32];
                    std::snprintf(text, sizeof text, "%.2f", det->confidence);
                    cv::putText(overlay, text, cv::Point(pts[0].x, pts[0].y - 6), cv::FONT_HERSHEY_SIMPLEX, 0.6,
                                cv::Scalar(0, 255, 255), 2, cv::LINE_8);
                }
            }
        }
        preview = overlay;
    }
    // The detector view wins when both switches are on.
    if (locOverlay && !detDebug) preview = r.frame;
    if (locOverlay || optFlag(liveOptions, "roi_highlight") || optFlag(liveOptions, "ingest_capture")) {
        // Ownership moves out of the result into a shared pointer, so readers holding the previous
        // object are not disturbed. Time and validity are stored with it for
        // localizerOverlayState().
        localizerDebug = std::shared_ptr<LocalizerDebug>(std::move(res.localizerDebug));
        localizerDebugTimeMs = r.timestampMs;
        localizerDebugValid = valid;
    }
    if (!res.debugImages.empty()) {
        debugMaps.clear();
        for (auto& d : res.debugImages) debugMaps.push_back(DebugMap{d.first, d.second});
    }
    float confidence = 0.f;
    if (localizerDebug) confidence = localizerDebug->confidence;
    else if (det) confidence = det->confidence;

    const cv::Mat& sourceFrame = r.rawFrame.empty() ? r.frame : r.rawFrame;
    // Only results without a valid code feed the hold, and only with upload consent and an open
    // camera; in the other cases the hold ends below.
    if (uploadConsent.load() && cameraOpen && !valid) {
        runConfidenceHold(sourceFrame, confidence, r.timestampMs);
        return;
    }
    clearHold();
    if (!valid) return;

    if (recording) {
        const int64_t now = nowMs();
        // While recording, a code in steady view counts once, because its time is refreshed at
        // each reading. Readings at 0, 1.5 and 3 s count once; the next at 5.1 s comes 2.1 s after
        // the last and counts again.
        const bool repeat = res.code == lastCode && now - lastCodeTimeMs <= kCodeRepeatMs;
        if (!repeat) {
            if (decodedCodes.size() < kListCap) decodedCodes.push_back(res.code);
            beepLocked();
            if (uploadConsent.load() && cameraOpen) captureDecodedFrame(sourceFrame, res.code);
        }
        lastCode = res.code;
        lastCodeTimeMs = now;
        // A recording is not interrupted by the confirm phase.
        return;
    }
    if (uploadConsent.load() && cameraOpen) captureDecodedFrame(sourceFrame, res.code);
    sessionCounters.onDecoded(fileActive);
    transitionToConfirm(res.code, r.frame, &res);
}

// Tracks how long a candidate stays confident without being decoded, and captures one frame per
// hold. A confidence that is not finite or is too low, or a missing time stamp, ends the hold.
void App::State::runConfidenceHold(const cv::Mat& source, float c, int64_t t) {
    if (!std::isfinite(c) || c < kHoldMinConfidence || t <= 0) {
        clearHold();
        return;
    }
    // A first sample, a time running backwards or a gap over one second starts a new hold at t,
    // which may then capture again.
    if (!holdActive || t < holdLastMs || t - holdLastMs > kHoldGapMs) {
        holdActive = true;
        holdCaptured = false;
        holdStartMs = holdLastMs = t;
        return;
    }
    // Moves on even after the capture, so that an item kept in view continues the same hold and is
    // not captured twice.
    holdLastMs = t;
    if (holdCaptured) return;
    // With a hold started at 1000 ms and samples close enough together, the first one at 3000 ms
    // or later is captured. The flag is set before the call.
    if (t - holdStartMs >= kHoldCaptureAfterMs) {
        holdCaptured = true;
        captureConfidenceHold(source, c);
    }
}

}  // namespace tarvel
