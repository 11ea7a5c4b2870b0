#include "clip_resource.h"
#include "embedded_clip.h"

namespace kazune {

std::span<const std::byte> ClipResource(std::uint16_t clip)
{
    // The clips are arrays in the program's data, there for the whole run.
    for (const EmbeddedClip& embedded : EmbeddedClips()) {
        if (embedded.number == clip)
            return std::as_bytes(embedded.bytes);
    }
    return {};
}

} // namespace kazune
