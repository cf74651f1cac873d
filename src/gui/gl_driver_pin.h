#pragma once
// Builds with AddressSanitizer only: the OpenGL driver stays loaded until the process ends. Mesa
// unloads its driver when the X connection closes (glfwTerminate), before LeakSanitizer checks the
// heap at exit; the blocks the driver's own globals held then look leaked, from a module the report
// can no longer name. Kept loaded, the driver's memory is reachable again, and a leak in the driver
// would be reported under its own name. Elsewhere this does nothing.

namespace tarvel::gui {

// After a window with an OpenGL context was created (the driver is loaded by then). GUI thread.
void keepGlDriverLoadedForLeakCheck();

}  // namespace tarvel::gui
