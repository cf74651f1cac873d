#include "platform/window_ops.h"

#include <GLFW/glfw3.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/x11_connection.h"

// GLFW's X11 accessors, declared here: glfw3native.h drags in the XRandR headers for nothing.
extern "C" {
Display* glfwGetX11Display(void);
::Window glfwGetX11Window(GLFWwindow* window);
}

namespace tarvel {
namespace platform {

namespace {

constexpr std::chrono::milliseconds kSettlePoll{5};

// The window manager's active window, or 0 when there is no EWMH window manager.
::Window activeWindowProperty(Display* display) {
    const Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", True);
    if (active == None) return 0;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    ::Window result = 0;
    if (XGetWindowProperty(display, DefaultRootWindow(display), active, 0, 1, False, XA_WINDOW, &type, &format,
                           &count, &after, &data) == Success &&
        data != nullptr) {
        if (type == XA_WINDOW && format == 32 && count == 1) result = *reinterpret_cast<::Window*>(data);
    }
    if (data != nullptr) XFree(data);
    return result;
}

// EWMH: a window whose _NET_WM_USER_TIME is 0 must not get the focus when it is mapped. Setting it
// before a show keeps the focus where the operator is; removing it lets a later request activate.
void setUserTimeZero(GLFWwindow* window, bool zero) {
    Display* display = glfwGetX11Display();
    const ::Window handle = glfwGetX11Window(window);
    if (display == nullptr || handle == 0) return;
    const Atom userTime = XInternAtom(display, "_NET_WM_USER_TIME", False);
    if (zero) {
        const unsigned long value = 0;
        XChangeProperty(display, handle, userTime, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&value), 1);
    } else {
        XDeleteProperty(display, handle, userTime);
    }
    XFlush(display);
}

bool hasWindowManager(Display* display) {
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", True);
    if (check == None) return false;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool present = XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW,
                                            &type, &format, &count, &after, &data) == Success &&
                         data != nullptr && count == 1;
    if (data != nullptr) XFree(data);
    return present;
}

// Where hideKeepingPlace found a window: the content's top-left corner. The X id beside the GLFW
// handle keeps a record of a destroyed window from moving a new one made at the same address.
struct KeptPlace {
    GLFWwindow* window = nullptr;
    ::Window handle = 0;
    int x = 0, y = 0;
};

// GUI thread only, as every call of this layer.
std::vector<KeptPlace>& keptPlaces() {
    static std::vector<KeptPlace> places;
    return places;
}

void forgetPlace(GLFWwindow* window) {
    auto& places = keptPlaces();
    places.erase(std::remove_if(places.begin(), places.end(), [&](const KeptPlace& p) { return p.window == window; }),
                 places.end());
}

std::optional<KeptPlace> takeKeptPlace(GLFWwindow* window) {
    const ::Window handle = glfwGetX11Window(window);
    std::optional<KeptPlace> found;
    for (const KeptPlace& p : keptPlaces()) {
        if (p.window == window && p.handle == handle) found = p;
    }
    forgetPlace(window);
    return found;
}

// Maps the window (or restores it from the task bar), back where it was hidden from.
void mapInPlace(GLFWwindow* window) {
    const std::optional<KeptPlace> place = takeKeptPlace(window);
    // Asked for while still unmapped, GLFW marks the position as the program's own (PPosition),
    // which openbox and most window managers keep instead of placing the window anew.
    if (place) glfwSetWindowPos(window, place->x, place->y);
    if (glfwGetWindowAttrib(window, GLFW_ICONIFIED)) {
        glfwRestoreWindow(window);
    } else {
        glfwShowWindow(window);
    }
    // Once more after the map, for window managers that place every new window by their own rules:
    // a move of a managed window is a request they carry out.
    if (place) glfwSetWindowPos(window, place->x, place->y);
}

using x11::Reply;

bool hasWindowClass(xcb_connection_t* c, xcb_window_t w, const std::string& windowClass) {
    constexpr std::uint32_t kMaxWords = 64;  // WM_CLASS is two short names
    Reply<xcb_get_property_reply_t> r(
        xcb_get_property_reply(c, xcb_get_property(c, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, kMaxWords), nullptr));
    if (!r || r->format != 8) return false;
    const char* value = static_cast<const char*>(xcb_get_property_value(r.get()));
    const int length = xcb_get_property_value_length(r.get());
    if (value == nullptr || length <= 0) return false;
    // "instance\0class\0": the class is the second name.
    const std::string both(value, static_cast<std::size_t>(length));
    const std::size_t end = both.find('\0');
    if (end == std::string::npos) return false;
    const std::size_t classEnd = both.find('\0', end + 1);
    return both.substr(end + 1, classEnd == std::string::npos ? std::string::npos : classEnd - end - 1) == windowClass;
}

long overlapArea(const ScreenRect& a, const ScreenRect& b) {
    const long w = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
    const long h = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
    return w > 0 && h > 0 ? w * h : 0;
}

ScreenRect usableArea(const MonitorArea& m) {
    return m.workArea.width > 0 && m.workArea.height > 0 ? m.workArea : m.bounds;
}

}  // namespace

bool isForegroundWindow(GLFWwindow* window) {
    if (window == nullptr) return false;
    Display* display = glfwGetX11Display();
    const ::Window own = glfwGetX11Window(window);
    if (display == nullptr || own == 0) return false;
    if (hasWindowManager(display)) return activeWindowProperty(display) == own;
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    return focus == own;
}

bool raiseAndFocus(GLFWwindow* window, int settleMs) {
    if (window == nullptr) return false;
    setUserTimeZero(window, false);
    mapInPlace(window);
    // On top and back again: a stacking change that window managers honour even when they refuse to
    // move focus on a plain raise request.
    const bool wasTopmost = glfwGetWindowAttrib(window, GLFW_FLOATING) != 0;
    glfwSetWindowAttrib(window, GLFW_FLOATING, GLFW_TRUE);
    if (!wasTopmost) glfwSetWindowAttrib(window, GLFW_FLOATING, GLFW_FALSE);
    glfwFocusWindow(window);

    Display* display = glfwGetX11Display();
    if (display != nullptr) XSync(display, False);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(settleMs > 0 ? settleMs : 0);
    for (;;) {
        if (isForegroundWindow(window)) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(kSettlePoll);
    }
}

void showWithoutActivation(GLFWwindow* window) {
    if (window == nullptr) return;
    const int before = glfwGetWindowAttrib(window, GLFW_FOCUS_ON_SHOW);
    glfwSetWindowAttrib(window, GLFW_FOCUS_ON_SHOW, GLFW_FALSE);
    setUserTimeZero(window, true);
    mapInPlace(window);
    glfwSetWindowAttrib(window, GLFW_FOCUS_ON_SHOW, before ? GLFW_TRUE : GLFW_FALSE);
}

void hideKeepingPlace(GLFWwindow* window) {
    if (window == nullptr) return;
    // A hidden or minimised window is not where the operator last saw it: an earlier record stays.
    if (glfwGetWindowAttrib(window, GLFW_VISIBLE) && !glfwGetWindowAttrib(window, GLFW_ICONIFIED)) {
        KeptPlace place;
        place.window = window;
        place.handle = glfwGetX11Window(window);
        glfwGetWindowPos(window, &place.x, &place.y);
        forgetPlace(window);
        keptPlaces().push_back(place);
    }
    glfwHideWindow(window);
}

void showInPlace(GLFWwindow* window) {
    if (window == nullptr) return;
    mapInPlace(window);
}

void setTopmost(GLFWwindow* window, bool topmost) {
    if (window == nullptr) return;
    glfwSetWindowAttrib(window, GLFW_FLOATING, topmost ? GLFW_TRUE : GLFW_FALSE);
}

void requestAttention(GLFWwindow* window) {
    if (window == nullptr) return;
    glfwRequestWindowAttention(window);
}

bool setWindowIcons(GLFWwindow* window, const std::vector<IconImage>& images) {
    if (window == nullptr) return false;
    std::vector<GLFWimage> usable;
    for (const IconImage& image : images) {
        if (image.width <= 0 || image.height <= 0) continue;
        if (image.rgba.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4)
            continue;
        GLFWimage g;
        g.width = image.width;
        g.height = image.height;
        g.pixels = const_cast<unsigned char*>(image.rgba.data());
        usable.push_back(g);
    }
    if (usable.empty()) return false;
    glfwSetWindowIcon(window, static_cast<int>(usable.size()), usable.data());
    return true;
}

std::vector<MonitorArea> monitorAreas() {
    std::vector<MonitorArea> out;
    int count = 0;
    GLFWmonitor** monitors = glfwGetMonitors(&count);
    if (monitors == nullptr) return out;
    GLFWmonitor* primary = glfwGetPrimaryMonitor();
    for (int i = 0; i < count; ++i) {
        MonitorArea m;
        glfwGetMonitorPos(monitors[i], &m.bounds.x, &m.bounds.y);
        if (const GLFWvidmode* mode = glfwGetVideoMode(monitors[i])) {
            m.bounds.width = mode->width;
            m.bounds.height = mode->height;
        }
        glfwGetMonitorWorkarea(monitors[i], &m.workArea.x, &m.workArea.y, &m.workArea.width, &m.workArea.height);
        m.primary = monitors[i] == primary;
        out.push_back(m);
    }
    return out;
}

ScreenRect areaForDialog(const std::vector<MonitorArea>& monitors, const std::optional<ScreenRect>& anchor) {
    if (monitors.empty()) return {};
    if (anchor) {
        const MonitorArea* best = nullptr;
        long bestOverlap = 0;
        for (const MonitorArea& m : monitors) {
            const long overlap = overlapArea(m.bounds, *anchor);
            if (overlap > bestOverlap) {
                best = &m;
                bestOverlap = overlap;
            }
        }
        if (best != nullptr) return usableArea(*best);
    }
    for (const MonitorArea& m : monitors) {
        if (m.primary) return usableArea(m);
    }
    return usableArea(monitors.front());
}

std::optional<ScreenRect> visibleWindowOfClass(const std::string& windowClass) {
    xcb_window_t root = XCB_WINDOW_NONE;
    const x11::Connection c = x11::connectDisplay(&root, nullptr);
    if (!c) return std::nullopt;
    xcb_connection_t* conn = c.get();
    // The window manager's list of the windows it manages; without one, the top-level windows.
    std::vector<std::uint32_t> windows = x11::property32(conn, root, x11::atom(conn, "_NET_CLIENT_LIST"), XCB_ATOM_WINDOW);
    if (windows.empty()) {
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(conn, xcb_query_tree(conn, root), nullptr));
        if (tree) {
            const xcb_window_t* children = xcb_query_tree_children(tree.get());
            windows.assign(children, children + xcb_query_tree_children_length(tree.get()));
        }
    }
    // XCB hands errors back with the replies, so a window that vanishes meanwhile is only skipped.
    for (const std::uint32_t w : windows) {
        if (!hasWindowClass(conn, w, windowClass)) continue;
        Reply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(conn, xcb_get_window_attributes(conn, w), nullptr));
        if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
        Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(conn, xcb_get_geometry(conn, w), nullptr));
        Reply<xcb_translate_coordinates_reply_t> at(
            xcb_translate_coordinates_reply(conn, xcb_translate_coordinates(conn, w, root, 0, 0), nullptr));
        if (!geometry || !at) continue;
        return ScreenRect{at->dst_x, at->dst_y, geometry->width, geometry->height};
    }
    return std::nullopt;
}

}  // namespace platform
}  // namespace tarvel
