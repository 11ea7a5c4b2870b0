/*
 * Resolves libpulse's functions at run time with dlopen and dlsym, and hands out one shared table
 * of them, or null with the reason.
 */
#include "pulse_library.h"

#include <dlfcn.h>

namespace kazune::pulse {

namespace {

struct Loaded {
    Library library;
    std::string error; // empty once loaded
};

Loaded LoadOnce()
{
    Loaded loaded;
    void* handle = dlopen("libpulse.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // dlerror may return null, from which a std::string must not be built.
        const char* why = dlerror();
        loaded.error = why ? why : "libpulse.so.0 cannot be loaded";
        return loaded;
    }
    // The library stays loaded for the rest of the run.
#define KAZUNE_PULSE_RESOLVE(name)                                                                                     \
    loaded.library.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name));                                   \
    if (!loaded.library.name) {                                                                                        \
        loaded.error = "libpulse.so.0 has no " #name;                                                                  \
        return loaded;                                                                                                 \
    }
    // The first symbol not found sets the error and returns, so Load never hands out a partly
    // filled table.
    KAZUNE_PULSE_FUNCTIONS(KAZUNE_PULSE_RESOLVE)
#undef KAZUNE_PULSE_RESOLVE
    return loaded;
}

} // namespace

const Library* Load(std::string* error)
{
    // Initialised once even if threads race here; a failure is kept too, so later calls repeat its
    // error without trying again.
    static const Loaded loaded = LoadOnce();
    if (!loaded.error.empty()) {
        if (error)
            *error = loaded.error;
        return nullptr;
    }
    return &loaded.library;
}

} // namespace kazune::pulse
