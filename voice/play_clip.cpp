#include "play_clip.h"

#include "clip_bank.h"
#include "pulse_output.h"

namespace kazune {

bool PlayClip(ClipId clip, AudioOutput& output)
{
    const auto samples = FindClip(clip);
    if (!samples)
        return true;
    return output.Write(samples->pcm) && output.Drain();
}

void PlayClip(ClipId clip)
{
    if (!FindClip(clip))
        return;
    PulseOutput output;
    if (output.Open())
        PlayClip(clip, output);
}

} // namespace kazune
