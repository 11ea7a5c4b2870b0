# Compiler settings shared by every Kazune target: the warnings, the sanitizer
# chosen with KAZUNE_SANITIZE, and warnings as errors with KAZUNE_WERROR.
#
# KAZUNE_WERROR is off by default: a newer or differently tuned compiler may
# warn where this one does not (GCC 12 at -O3 reports a -Wrestrict false
# positive inside std::string), and that must not stop anyone from building
# Kazune. The project's own build and test scripts turn it on.
option(KAZUNE_WERROR "Treat compiler warnings as errors" OFF)

if(KAZUNE_SANITIZE STREQUAL "address")
    # GCC 12 sees uninitialised members inside std::function and std::regex
    # once the sanitizers' checks are inlined; those warnings are its own.
    set(KAZUNE_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    set(KAZUNE_SANITIZER_WARNINGS -Wno-maybe-uninitialized)
elseif(KAZUNE_SANITIZE STREQUAL "thread")
    set(KAZUNE_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT KAZUNE_SANITIZE STREQUAL "")
    message(FATAL_ERROR "KAZUNE_SANITIZE must be empty, 'address' or 'thread', not '${KAZUNE_SANITIZE}'")
endif()

function(kazune_target_settings target)
    target_compile_options(${target} PRIVATE
        -Wall -Wextra -Wpedantic $<$<BOOL:${KAZUNE_WERROR}>:-Werror>
        -Wformat=2 -Wold-style-cast -Wnon-virtual-dtor -Woverloaded-virtual
        -Wshadow -Wconversion -Wsign-conversion
        ${KAZUNE_SANITIZER_FLAGS} ${KAZUNE_SANITIZER_WARNINGS})
    target_link_options(${target} PRIVATE ${KAZUNE_SANITIZER_FLAGS})
endfunction()
