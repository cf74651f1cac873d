#include "platform/sound_output.h"

#include <alsa/asoundlib.h>

#include <cstdarg>
#include <mutex>
#include <thread>

namespace tarvel::platform {

namespace {

constexpr unsigned kChannels = 1;
// Device buffer latency asked of ALSA; short, so that a dropped playback stops soon.
constexpr unsigned kLatencyUs = 100000;
constexpr auto kPollStep = std::chrono::milliseconds(5);

// ALSA prints its own complaints to standard error; our callers report failures themselves, once.
void quietAlsaErrors(const char*, int, const char*, int, const char*, ...) {}

void installQuietErrorHandler() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(&quietAlsaErrors); });
}

}  // namespace

struct SoundOutput::Device {
  snd_pcm_t* pcm = nullptr;
  ~Device() {
    if (pcm) snd_pcm_close(pcm);
  }
};

SoundOutput::SoundOutput(std::unique_ptr<Device> device) : device_(std::move(device)) {}
SoundOutput::~SoundOutput() = default;

std::unique_ptr<SoundOutput> SoundOutput::openDefault(std::string* error) {
  installQuietErrorHandler();
  auto device = std::make_unique<Device>();
  // Non-blocking open: a device held by another program must not stall the caller.
  int rc = snd_pcm_open(&device->pcm, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
  if (rc < 0) {
    device->pcm = nullptr;
    if (error) *error = std::string("open: ") + snd_strerror(rc);
    return nullptr;
  }
  rc = snd_pcm_set_params(device->pcm, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, kChannels,
                          kSampleRate, 1, kLatencyUs);
  if (rc < 0) {
    if (error) *error = std::string("format: ") + snd_strerror(rc);
    return nullptr;
  }
  return std::unique_ptr<SoundOutput>(new SoundOutput(std::move(device)));
}

bool SoundOutput::play(const std::int16_t* samples, std::size_t count,
                       std::chrono::milliseconds limit, const std::atomic<bool>* keepGoing) {
  snd_pcm_t* pcm = device_->pcm;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto stillWanted = [&] {
    return (!keepGoing || keepGoing->load()) && std::chrono::steady_clock::now() < deadline;
  };
  if (snd_pcm_state(pcm) != SND_PCM_STATE_PREPARED && snd_pcm_prepare(pcm) < 0) return false;

  std::size_t done = 0;
  bool finished = true;
  while (done < count) {
    snd_pcm_sframes_t n = snd_pcm_writei(pcm, samples + done, count - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == -EAGAIN || n == 0) {
      if (!stillWanted()) {
        finished = false;
        break;
      }
      std::this_thread::sleep_for(kPollStep);
      continue;
    }
    // An underrun or a suspend: recover once per occurrence, or give up on this sound.
    if (snd_pcm_recover(pcm, static_cast<int>(n), 1) < 0) {
      snd_pcm_drop(pcm);
      return false;
    }
  }
  if (finished) {
    // Let the queued samples play out; in non-blocking mode the drain only starts it.
    int rc = snd_pcm_drain(pcm);
    if (rc < 0 && rc != -EAGAIN) {
      snd_pcm_drop(pcm);
      return false;
    }
    while (snd_pcm_state(pcm) == SND_PCM_STATE_DRAINING) {
      if (!stillWanted()) {
        finished = false;
        break;
      }
      std::this_thread::sleep_for(kPollStep);
    }
  }
  if (!finished) snd_pcm_drop(pcm);
  snd_pcm_prepare(pcm);
  return finished;
}

}  // namespace tarvel::platform
