#include "app/foreground_watch.h"

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "core/log.h"
#include "platform/x11_foreground.h"
#include "platform/x11_keyboard.h"

namespace tarvel::platform {

namespace {

// The watch thread wakes at least this often to notice a broken connection.
constexpr auto kWaitSlice = std::chrono::seconds(1);

std::uint32_t startErrorOf(X11ActiveWindowEvents::Start why) {
  switch (why) {
    case X11ActiveWindowEvents::Start::Ok: return 0;
    case X11ActiveWindowEvents::Start::NoDisplay: return kWatchErrorNoDisplay;
    case X11ActiveWindowEvents::Start::NoWindowManager: return kWatchErrorNoWindowManager;
    case X11ActiveWindowEvents::Start::ConnectionFailed: break;
  }
  return kWatchErrorConnection;
}

}  // namespace

struct KeyboardForegroundWatch::Impl {
  mutable std::mutex mutex;          // guards targetWindow, captureTick, changes
  WindowId targetWindow = 0;         // 0: no target recorded, nothing counted
  std::uint32_t captureTick = 0;     // X server time when the target was recorded
  std::uint64_t changes = 0;
  std::uint32_t startError = 0;      // written before the thread's result is read; read-only after
  std::unique_ptr<X11ActiveWindowEvents> events;  // set by the watch thread before it reports
  std::thread thread;

  void onSwitch(const X11ActiveWindowEvents::Switch& s) {
    if (s.window == 0) return;
    std::lock_guard<std::mutex> lock(mutex);
    // Server times wrap; the signed difference orders two times less than 24 days apart.
    if (targetWindow != 0 && static_cast<std::int32_t>(s.time - captureTick) >= 0) ++changes;
  }

  void run(std::promise<std::uint32_t> started) {
    X11ActiveWindowEvents::Start why = X11ActiveWindowEvents::Start::ConnectionFailed;
    std::string detail;
    events = X11ActiveWindowEvents::open(&why, &detail);
    std::uint32_t result = events ? 0 : startErrorOf(why);
    if (result != 0) logf("[foreground] watch not started (%u): %s\n", result, detail.c_str());
    started.set_value(result);
    if (result != 0) return;
    X11ActiveWindowEvents::Switch s;
    for (;;) {
      if (events->next(&s, std::chrono::duration_cast<std::chrono::milliseconds>(kWaitSlice))) {
        onSwitch(s);
        continue;
      }
      if (stopping.load() || events->broken()) break;
    }
    if (events->broken()) logf("[foreground] X connection lost, switches no longer counted\n");
  }

  std::atomic<bool> stopping{false};
};

KeyboardForegroundWatch::KeyboardForegroundWatch() : impl_(std::make_unique<Impl>()) {
  std::promise<std::uint32_t> started;
  std::future<std::uint32_t> result = started.get_future();
  Impl* impl = impl_.get();
  impl_->thread = std::thread([impl, p = std::move(started)]() mutable { impl->run(std::move(p)); });
  try {
    impl_->startError = result.get();
  } catch (...) {
    impl_->thread.join();
    throw;
  }
  if (impl_->startError != 0) impl_->thread.join();
}

KeyboardForegroundWatch::~KeyboardForegroundWatch() {
  if (impl_->startError == 0) {
    impl_->stopping.store(true);
    impl_->events->wake();
  }
  if (impl_->thread.joinable()) impl_->thread.join();
}

bool KeyboardForegroundWatch::ok() const { return impl_->startError == 0; }

std::uint32_t KeyboardForegroundWatch::error() const { return impl_->startError; }

KeyboardTarget KeyboardForegroundWatch::captureTarget() {
  Impl& d = *impl_;
  std::lock_guard<std::mutex> lock(d.mutex);
  d.changes = 0;
  d.captureTick = 0;
  KeyboardTarget target;
  if (d.startError == 0) {
    std::string why;
    std::unique_ptr<X11Desktop> desk = X11Desktop::connect(&why);
    // Without the server's time, switches cannot be ordered against the capture: record nothing.
    if (desk && desk->serverTime(&d.captureTick)) target = captureForegroundTarget();
  }
  d.targetWindow = target.window;
  return target;
}

void KeyboardForegroundWatch::resetChanges() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->targetWindow = 0;
  impl_->changes = 0;
}

std::uint64_t KeyboardForegroundWatch::foregroundChanges() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->changes;
}

}  // namespace tarvel::platform
