#pragma once

#include <cstdint>
#include <span>

namespace kazune {

// A voice clip built into the program as an array of its bytes (the
// WebAssembly build).
struct EmbeddedClip {
    std::uint16_t number;
    std::span<const unsigned char> bytes;
};

// Every built-in clip (clip_table.cpp, written by res/CMakeLists.txt).
std::span<const EmbeddedClip> EmbeddedClips();

} // namespace kazune
