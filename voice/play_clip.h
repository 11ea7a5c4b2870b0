#pragma once

#include "audio_output.h"
#include "reading_order.h"

namespace kazune {

// Plays one built-in clip and returns once it has been heard to its end.
// Without sound output, or for a clip that is missing or malformed, it
// returns at once.
void PlayClip(ClipId clip);

// The same on an output the caller has opened.
bool PlayClip(ClipId clip, AudioOutput& output);

} // namespace kazune
