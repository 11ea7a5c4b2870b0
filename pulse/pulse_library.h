/*
 * Gives the program libpulse as a table of function pointers filled in at run time, with the pulse
 * headers supplying just types and declarations. One macro list drives both the members of Library
 * and the symbol lookups behind Load, so a function named there gets its pointer and its lookup
 * together. Callers go through Load, check the result for nullptr, and then call through the
 * table. Loading is all or nothing: one missing symbol makes Load give nullptr. The outcome of the
 * first call is kept, so a failure is not retried later in the run.
 */
#pragma once

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/proplist.h>
#include <pulse/sample.h>
#include <pulse/stream.h>

#include <string>

namespace kazune::pulse {

// The functions of libpulse that Kazune calls.
#define KAZUNE_PULSE_FUNCTIONS(F)                                                                                      \
    F(pa_context_connect)                                                                                              \
    F(pa_context_disconnect)                                                                                           \
    F(pa_context_errno)                                                                                                \
    F(pa_context_get_server_info)                                                                                      \
    F(pa_context_get_state)                                                                                            \
    F(pa_context_new_with_proplist)                                                                                    \
    F(pa_context_set_state_callback)                                                                                   \
    F(pa_context_unref)                                                                                                \
    F(pa_mainloop_dispatch)                                                                                            \
    F(pa_mainloop_free)                                                                                                \
    F(pa_mainloop_get_api)                                                                                             \
    F(pa_mainloop_iterate)                                                                                             \
    F(pa_mainloop_new)                                                                                                 \
    F(pa_mainloop_poll)                                                                                                \
    F(pa_mainloop_prepare)                                                                                             \
    F(pa_mainloop_wakeup)                                                                                              \
    F(pa_operation_cancel)                                                                                             \
    F(pa_operation_get_state)                                                                                          \
    F(pa_operation_unref)                                                                                              \
    F(pa_proplist_free)                                                                                                \
    F(pa_proplist_new)                                                                                                 \
    F(pa_proplist_sets)                                                                                                \
    F(pa_stream_connect_playback)                                                                                      \
    F(pa_stream_disconnect)                                                                                            \
    F(pa_stream_drain)                                                                                                 \
    F(pa_stream_get_state)                                                                                             \
    F(pa_stream_get_timing_info)                                                                                       \
    F(pa_stream_new)                                                                                                   \
    F(pa_stream_set_state_callback)                                                                                    \
    F(pa_stream_unref)                                                                                                 \
    F(pa_stream_update_timing_info)                                                                                    \
    F(pa_stream_write)                                                                                                 \
    F(pa_strerror)                                                                                                     \
    F(pa_usec_to_bytes)

// libpulse, loaded when sound is first wanted rather than with the program:
// it and the dozen libraries it brings would otherwise slow every start-up,
// and a window must come up at once.
struct Library {
// Each list entry becomes one member: pa_strerror expands to decltype(&::pa_strerror) pa_strerror
// = nullptr. The type comes from the libpulse header, so a call with the wrong arguments is
// refused by the compiler. The leading :: names the global function, not the member that shares
// its name, and decltype does not evaluate it, so no link-time reference to libpulse arises here.
// The loader looks the same name up as a string, so an entry must be spelled exactly as the
// library exports it.
#define KAZUNE_PULSE_POINTER(name) decltype(&::name) name = nullptr;
    // Plain pointers leave this struct without a destructor to run, which the loader asserts at
    // compile time because the table may still be used while static objects are being destroyed. A
    // member that owns something, such as a std::string, would break that build check.
    KAZUNE_PULSE_FUNCTIONS(KAZUNE_PULSE_POINTER)
#undef KAZUNE_PULSE_POINTER
};

// Loads libpulse once per run, and gives it on every later call; nullptr,
// and why in `error` if given, if it cannot be loaded. Safe to call from any
// thread.
const Library* Load(std::string* error = nullptr);

} // namespace kazune::pulse
