#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kazune {

// The bytes of the built-in clip numbered `clip`, as they lie in the
// program: a whole RIFF/WAVE file, unchecked. Empty when there is no such
// clip. They stay valid for the whole run.
std::span<const std::byte> ClipResource(std::uint16_t clip);

} // namespace kazune
