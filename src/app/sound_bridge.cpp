// The application's default sound output: the program's one beep player.

#include "app/app.h"

#if __has_include("app/sound_signals.h")
#include "app/sound_signals.h"
#define TARVEL_APP_HAS_BEEP_PLAYER 1
#endif

namespace tarvel {

namespace {

#ifdef TARVEL_APP_HAS_BEEP_PLAYER
// The player is one per program: only an application that started it stops it.
class DesktopSound : public SoundOutput {
public:
    void start() override {
        beepPlayer().init();
        started_ = true;
    }
    bool running() const override { return started_ && beepPlayer().active(); }
    void beep() override {
        if (started_) beepPlayer().signal();
    }
    void stop() override {
        if (started_) beepPlayer().stop();
        started_ = false;
    }

private:
    bool started_ = false;
};
#else
// No player in this build: silent, and says so through running().
class DesktopSound : public SoundOutput {
public:
    void start() override {}
    bool running() const override { return false; }
    void beep() override {}
    void stop() override {}
};
#endif

}  // namespace

std::unique_ptr<SoundOutput> makeDesktopSound() { return std::make_unique<DesktopSound>(); }

}  // namespace tarvel
