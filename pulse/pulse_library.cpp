#include "pulse_library.h"

#include <dlfcn.h>

#include <cstring>
#include <type_traits>

namespace kazune::pulse {

namespace {

struct Loaded {
    Library library;
    char error[256]; // empty once loaded
};

// The library is used by the reader and by the exit handler that cuts it
// off, both of which may run while static objects are being destroyed: what
// is loaded must have no destructor to run.
static_assert(std::is_trivially_destructible_v<Loaded>);

void SetError(Loaded& loaded, const char* why)
{
    std::strncpy(loaded.error, why, sizeof loaded.error - 1);
    loaded.error[sizeof loaded.error - 1] = '\0';
}

Loaded LoadOnce()
{
    Loaded loaded {};
    void* handle = dlopen("libpulse.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        SetError(loaded, why ? why : "libpulse.so.0 cannot be loaded");
        return loaded;
    }
    // The library stays loaded for the rest of the run.
#define KAZUNE_PULSE_RESOLVE(name)                                                                                     \
    loaded.library.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name));                                   \
    if (!loaded.library.name) {                                                                                        \
        SetError(loaded, "libpulse.so.0 has no " #name);                                                               \
        return loaded;                                                                                                 \
    }
    KAZUNE_PULSE_FUNCTIONS(KAZUNE_PULSE_RESOLVE)
#undef KAZUNE_PULSE_RESOLVE
    return loaded;
}

} // namespace

const Library* Load(std::string* error)
{
    static const Loaded loaded = LoadOnce();
    if (loaded.error[0] != '\0') {
        if (error)
            *error = loaded.error;
        return nullptr;
    }
    return &loaded.library;
}

} // namespace kazune::pulse
