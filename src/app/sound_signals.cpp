#include "app/sound_signals.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "core/log.h"
#include "platform/sound_output.h"

namespace tarvel {

namespace {

constexpr int kRate = 44100;
constexpr double kFullScale = 32767.0;
constexpr double kPi = 3.14159265358979323846;

// Beep: 0.2 s of 2000 Hz at 0.8, a 150-sample rise and a 400-sample fall.
constexpr int kBeepTone = 8820;
constexpr double kBeepHz = 2000.0;
constexpr double kBeepAmplitude = 0.8;
constexpr int kRise = 150;
constexpr int kFall = 400;
constexpr int kFirstBeepLeadIn = 13230;  // 0.3 s
constexpr int kBeepLeadIn = 4410;        // 0.1 s

// Chime: 0.5 s of silence, then three 0.08 s tones 0.04 s apart.
constexpr int kChimeLeadIn = 22050;
constexpr int kChimeTone = 3528;
constexpr int kChimeGap = 1764;
constexpr int kChimeLength = 36162;
struct ChimeTone {
  double hz;
  double amplitude;
};
constexpr ChimeTone kChimeTones[] = {{1600.0, 0.6}, {2400.0, 0.7}, {3200.0, 0.8}};

// How long a sound may keep the thread, as polls of 5 ms.
constexpr auto kChimeLimit = std::chrono::milliseconds(264 * 5);
constexpr auto kFirstBeepLimit = std::chrono::milliseconds(200 * 5);
constexpr auto kBeepLimit = std::chrono::milliseconds(160 * 5);

// One enveloped sine tone of `length` samples written from `first` on; the rise is linear over the
// first 150 samples and the fall over the last 400 (the tone's own phase starts at 0).
void synthTone(std::vector<std::int16_t>& out, int first, int length, double hz, double amplitude) {
  const int fallStart = length - kFall;
  for (int i = 0; i < length; ++i) {
    double env = 1.0;
    if (i < kRise) {
      env = static_cast<double>(i) / kRise;
    } else if (i > fallStart) {
      env = static_cast<double>(length - i) / kFall;
    }
    const double v = kFullScale * amplitude * env * std::sin(2.0 * kPi * hz * i / kRate);
    out[static_cast<std::size_t>(first + i)] = static_cast<std::int16_t>(v);
  }
}

std::vector<std::int16_t> leadInBeep(int leadIn) {
  std::vector<std::int16_t> out(static_cast<std::size_t>(leadIn + kBeepTone), 0);
  synthTone(out, leadIn, kBeepTone, kBeepHz, kBeepAmplitude);
  return out;
}

}  // namespace

// Lock order: `mutex` guards `signalled` only; nothing else is taken while it is held.
struct BeepPlayer::State {
  std::mutex mutex;
  std::condition_variable wake;
  bool signalled = false;  // one pending beep request (requests collapse into it)
  std::atomic<bool> running{false};
  std::atomic<bool> initialised{false};
  std::unique_ptr<platform::SoundOutput> output;  // set by init, used by the sound thread only
  std::thread thread;
  std::vector<std::int16_t> firstBeep, beep, chime;
  bool firstBeepPending = true;  // sound thread only

  void run() {
    try {
      output->play(chime.data(), chime.size(), kChimeLimit, &running);
      for (;;) {
        if (!running.load()) return;
        {
          std::unique_lock<std::mutex> lock(mutex);
          wake.wait(lock, [&] { return signalled || !running.load(); });
          signalled = false;
        }
        if (!running.load()) return;
        if (firstBeepPending) {
          output->play(firstBeep.data(), firstBeep.size(), kFirstBeepLimit, &running);
          firstBeepPending = false;
        } else {
          output->play(beep.data(), beep.size(), kBeepLimit, &running);
        }
      }
    } catch (const std::exception& e) {
      logf("[BeepPlayer] thread EXCEPTION: %s\n", e.what());
      std::fflush(stderr);
    } catch (...) {
      logf("[BeepPlayer] thread EXCEPTION: non-std\n");
      std::fflush(stderr);
    }
  }
};

BeepPlayer::BeepPlayer() : state_(std::make_unique<State>()) {}

BeepPlayer::~BeepPlayer() { stop(); }

std::vector<std::int16_t> BeepPlayer::firstBeepSamples() { return leadInBeep(kFirstBeepLeadIn); }

std::vector<std::int16_t> BeepPlayer::beepSamples() { return leadInBeep(kBeepLeadIn); }

std::vector<std::int16_t> BeepPlayer::chimeSamples() {
  std::vector<std::int16_t> out(kChimeLength, 0);
  int at = kChimeLeadIn;
  for (const ChimeTone& tone : kChimeTones) {
    synthTone(out, at, kChimeTone, tone.hz, tone.amplitude);
    at += kChimeTone + kChimeGap;
  }
  return out;
}

void BeepPlayer::init() {
  State& s = *state_;
  if (s.initialised.exchange(true)) return;
  s.firstBeep = firstBeepSamples();
  s.beep = beepSamples();
  s.chime = chimeSamples();
  std::string why;
  s.output = platform::SoundOutput::openDefault(&why);
  if (!s.output) {
    // Only one player is opened per run, so this line appears once.
    logf("[BeepPlayer] no sound output, signals stay silent: %s\n", why.c_str());
    return;
  }
  s.running.exchange(true);
  s.thread = std::thread([&s] { s.run(); });
}

void BeepPlayer::signal() {
  State& s = *state_;
  if (!s.running.load()) return;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.signalled = true;
  }
  s.wake.notify_one();
}

void BeepPlayer::stop() {
  State& s = *state_;
  {
    // Under the mutex, so the thread cannot miss the wake between its check and its wait.
    std::lock_guard<std::mutex> lock(s.mutex);
    s.running.exchange(false);
  }
  s.wake.notify_all();
  if (s.thread.joinable()) s.thread.join();
  s.output.reset();
}

bool BeepPlayer::active() const { return state_->running.load(); }

BeepPlayer& beepPlayer() {
  static BeepPlayer player;
  return player;
}

}  // namespace tarvel
