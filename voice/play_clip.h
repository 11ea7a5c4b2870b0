#pragma once

#include "audio_output.h"
#include "reading_order.h"

namespace kazune {

// Plays one built-in clip on an output the caller has opened, and returns
// once it has been heard to its end; at once for a clip that is missing or
// malformed. False if the output failed.
bool PlayClip(ClipId clip, BlockingOutput& output);

} // namespace kazune
