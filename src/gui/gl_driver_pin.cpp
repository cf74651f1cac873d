#include "gui/gl_driver_pin.h"

#if defined(__SANITIZE_ADDRESS__)
#define TARVEL_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARVEL_LEAK_CHECKED 1
#endif
#endif

#ifdef TARVEL_LEAK_CHECKED
#include <dlfcn.h>
#include <link.h>

#include <cstring>
#include <string>
#include <vector>
#endif

namespace tarvel::gui {

#ifdef TARVEL_LEAK_CHECKED
namespace {

// Mesa's loader opens its DRI driver by this file name ending; whatever the driver needs stays with it.
constexpr const char kDriverSuffix[] = "_dri.so";

int collectDriver(dl_phdr_info* info, size_t, void* found) {
    const char* name = info->dlpi_name;
    const std::size_t length = name != nullptr ? std::strlen(name) : 0;
    const std::size_t suffix = sizeof kDriverSuffix - 1;
    if (length > suffix && std::strcmp(name + length - suffix, kDriverSuffix) == 0) {
        static_cast<std::vector<std::string>*>(found)->emplace_back(name);
    }
    return 0;
}

}  // namespace

void keepGlDriverLoadedForLeakCheck() {
    // Gathered first: the loader's list is locked while it is walked.
    std::vector<std::string> drivers;
    (void)::dl_iterate_phdr(collectDriver, &drivers);
    // RTLD_NOLOAD only takes an object that is loaded already; RTLD_NODELETE then keeps it so.
    for (const std::string& driver : drivers) (void)::dlopen(driver.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
}
#else
void keepGlDriverLoadedForLeakCheck() {}
#endif

}  // namespace tarvel::gui
