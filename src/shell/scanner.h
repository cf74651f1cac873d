#pragma once
// The scanner program from its first statement to its exit code: the start-up sequence (guards, log,
// window, fonts, settings, application and daemon session, the models loaded behind the splash), the
// frame loop and the ordered shutdown. Runs on the process's first thread, which stays the only one
// that touches GLFW, ImGui and the renderer.

namespace tarvel {
namespace shell {

// The whole run of `ledra`; returns the process exit code.
int runScanner(int argc, char** argv);

}  // namespace shell
}  // namespace tarvel
