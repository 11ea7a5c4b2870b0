#include "clip_bank.h"

#include <QByteArray>
#include <QResource>
#include <QString>

#include <map>
#include <vector>

namespace kazune {

namespace {

class ClipBank {
public:
    ClipBank()
    {
        for (ClipId clip : AllClips()) {
            QResource resource(QStringLiteral(":/voice/%1.wav").arg(clip));
            if (!resource.isValid())
                continue;
            std::span<const std::byte> bytes;
            if (resource.compressionAlgorithm() == QResource::NoCompression) {
                // Uncompressed resources live in the program image for the
                // whole run, so they can be played where they lie.
                bytes = std::as_bytes(std::span(resource.data(), static_cast<std::size_t>(resource.size())));
            } else {
                const QByteArray& data = m_unpacked.emplace_back(resource.uncompressedData());
                bytes = std::as_bytes(std::span(data.constData(), static_cast<std::size_t>(data.size())));
            }
            if (const WaveParse parse = ParseWave(bytes))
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
    std::vector<QByteArray> m_unpacked;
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
