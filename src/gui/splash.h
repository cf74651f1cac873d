#pragma once
// The splash shown while the models load: the logo on plain grey (window background 44) with one line
// of text below it. The logo fades in after 0.3 s and then breathes slowly; when loading is done the
// interface takes over under a grey veil that dissolves within 0.3 s. Times are ImGui's clock in
// seconds; GUI thread only.

#include <string>

struct ImDrawList;

namespace tarvel::gui {

struct SplashScreen {
    double startTime = 0.0;     // set by the shell together with visible
    double fadeOutStart = 0.0;
    float logoAlpha = 0.0f;     // fade-in progress of the last drawn splash frame
    float logoPulse = 0.0f;     // logoAlpha times the breathing factor
    bool visible = false;
    bool fading = false;
    bool shown = false;         // the logo has been visible at least once
    std::string message;        // the line under the logo ("Загрузка моделей…")

    // One splash frame into ImGui's background draw list; nothing unless visible.
    void draw(double now);
    void beginFadeOut(double now);
    // The veil and the fading logo into the foreground draw list, above the interface; true while the
    // fade-out runs.
    bool drawFadeOut(double now);
    // The logo centred 14 px above the viewport's middle and the message 22 px below the logo.
    void drawLogo(ImDrawList* list, float textAlpha, float logoAlpha) const;
};

}  // namespace tarvel::gui
