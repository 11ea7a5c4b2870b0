#include "clip_bank.h"

#include "clip_resource.h"

#include <map>

namespace kazune {

namespace {

class ClipBank {
public:
    ClipBank()
    {
        for (ClipId clip : AllClips()) {
            if (const WaveParse parse = ParseWave(ClipResource(clip)))
                m_clips.emplace(clip, parse.samples);
        }
    }

    std::optional<WaveSamples> Find(ClipId clip) const
    {
        const auto found = m_clips.find(clip);
        if (found == m_clips.end())
            return std::nullopt;
        return found->second;
    }

private:
    std::map<ClipId, WaveSamples> m_clips;
};

const ClipBank& Bank()
{
    // Never destroyed: when the process ends through exit() a reader may
    // still be reading a clip while the exit handlers run.
    static const ClipBank& bank = *new ClipBank;
    return bank;
}

} // namespace

std::optional<WaveSamples> FindClip(ClipId clip)
{
    return Bank().Find(clip);
}

std::chrono::microseconds ClipDuration(ClipId clip)
{
    const auto samples = FindClip(clip);
    if (!samples)
        return std::chrono::microseconds(0);
    return samples->duration();
}

} // namespace kazune
