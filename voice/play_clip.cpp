/*
 * Looks a clip up in the bank, then blocks until the output has drained.
 */
#include "play_clip.h"

#include "clip_bank.h"

namespace kazune {

bool PlayClip(ClipId clip, BlockingOutput& output)
{
    const auto samples = FindClip(clip);
    if (!samples)
        return true;
    return output.Write(samples->pcm) && output.Drain();
}

} // namespace kazune
