/*
 * Reduces the results of opening the camera nodes to one access code, and shows a local help page
 * when asked. For the code, queryCameraPrivacy turns the node list into errno values and
 * classifyCameraAccess picks the strongest denial. The help path is independent of that code: it
 * checks for a desktop, finds the data folder, writes the page and hands its path to the desktop
 * opener. Its first failing check logs a reason and returns false.
 */
#include "platform/camera_privacy.h"

#include "core/data_folder.h"
#include "core/file_write.h"
#include "core/log.h"
#include "platform/camera_list.h"
#include "platform/desktop_open.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace tarvel::platform {

namespace {

constexpr const char* kHelpFileName = "camera_help.html";

// This is HTML, so the && in the shell command has to be written as &amp;&amp; to show correctly.
// The page is written again on each request, so edits made to the file on disk do not last.
const char* const kHelpPage =
    "<!DOCTYPE html>\n<html lang=\"ru\"><head><meta charset=\"utf-8\"><title>Доступ к камере</title></head>\n"
    "<body style=\"font-family:sans-serif;max-width:44em;margin:2em auto\">\n"
    "<h1>Нет доступа к камере</h1>\n"
    "<p>Камера подключена, но у вашей учётной записи нет права открыть её.</p>\n"
    "<ol>\n"
    "<li>Добавьте себя в группу <code>video</code>:<br><code>sudo usermod -aG video $USER</code></li>\n"
    "<li>Выйдите из системы и войдите снова (или перезагрузите компьютер).</li>\n"
    "<li>Чтобы работала кнопка снимка на микроскопе, установите правило udev из пакета программы "
    "(<code>70-ledra-camera.rules</code>) в <code>/etc/udev/rules.d/</code> и выполните "
    "<code>sudo udevadm control --reload &amp;&amp; sudo udevadm trigger --subsystem-match=input</code>.</li>\n"
    "</ol>\n"
    "<p>Камера есть, а изображения нет? Ею может пользоваться другая программа (видеозвонок, браузер): "
    "закройте её и нажмите «Проверить снова». Узнать, кто держит камеру: <code>fuser -v /dev/video*</code>.</p>\n"
    "<p>Проверить камеру можно программой <code>camera-check</code>.</p>\n"
    "</body></html>\n";

}  // namespace

// EPERM returns at once, while EACCES is just remembered because an EPERM may still follow.
// {EACCES, 0, EPERM} gives 1, {0, EACCES} gives 2, and an empty list gives 0.
int classifyCameraAccess(const std::vector<int>& openErrnos) {
    int code = kCameraAllowed;
    for (int err : openErrnos) {
        if (err == EPERM) return kCameraDeniedMachine;
        if (err == EACCES) code = kCameraDeniedUser;
    }
    return code;
}

int queryCameraPrivacy() { return queryCameraPrivacy(CameraTree{}, VideoNodeProbe{}); }

int queryCameraPrivacy(const CameraTree& tree, const VideoNodeProbe& probe) {
    std::vector<int> errnos;
    // The list holds unopened nodes just for EACCES or EPERM, so a node that failed otherwise,
    // such as with EBUSY, has already dropped out. With no camera the list is empty and the answer
    // is kCameraAllowed.
    for (const VideoNode& node : listCaptureNodes(tree, probe)) errnos.push_back(node.accessible ? 0 : node.openErrno);
    return classifyCameraAccess(errnos);
}

bool canOpenCameraPrivacySettings() { return true; }

bool openCameraPrivacySettings() {
    // Tested before anything is written, so a machine without a desktop gets no stray help file.
    if (!desktopPresent()) {
        logf("[cam] camera help: no desktop to show it on\n");
        return false;
    }
    const std::string folder = dataFolder();
    if (folder.empty()) {
        logf("[cam] camera help: no data folder\n");
        return false;
    }
    std::error_code ec;
    // The error code is not examined here; the result of the write below decides.
    std::filesystem::create_directories(folder, ec);
    const std::filesystem::path page = std::filesystem::path(folder) / kHelpFileName;
    if (!writeFileReplacing(page, kHelpPage, std::filesystem::perms(0644)).ok()) {
        logf("[cam] camera help: cannot write %s\n", page.c_str());
        return false;
    }
    return openWithDesktop(page.string(), "[cam]");
}

}  // namespace tarvel::platform
