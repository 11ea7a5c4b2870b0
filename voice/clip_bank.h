#pragma once

#include "reading_order.h"
#include "wave.h"

#include <chrono>
#include <optional>

namespace kazune {

// The samples of a built-in clip, checked once on first use. A clip that is
// missing or malformed gives nothing, and is then heard as silence.
std::optional<WaveSamples> FindClip(ClipId clip);

// The length of a built-in clip's samples; zero when it has none.
std::chrono::microseconds ClipDuration(ClipId clip);

} // namespace kazune
