#include "clip_resource.h"

#include <QByteArray>
#include <QResource>
#include <QString>

#include <list>
#include <mutex>

namespace kazune {

std::span<const std::byte> ClipResource(std::uint16_t clip)
{
    const QResource resource(QStringLiteral(":/voice/%1.wav").arg(clip));
    if (!resource.isValid())
        return {};
    if (resource.compressionAlgorithm() == QResource::NoCompression) {
        // Uncompressed resources live in the program image for the whole
        // run, so they can be played where they lie.
        return std::as_bytes(std::span(resource.data(), static_cast<std::size_t>(resource.size())));
    }
    // Never destroyed: when the process ends through exit() a reader may
    // still be reading a clip while the exit handlers run.
    static auto& unpacked = *new std::list<QByteArray>;
    static std::mutex mutex;
    const std::lock_guard lock(mutex);
    const QByteArray& data = unpacked.emplace_back(resource.uncompressedData());
    return std::as_bytes(std::span(data.constData(), static_cast<std::size_t>(data.size())));
}

} // namespace kazune
