#include "clip_resource.h"
#include "page_clips.h"

#include <cstring>
#include <limits>
#include <map>
#include <vector>

namespace kazune {

namespace {

// Each clip's WAVE file, held as 16-bit words so that its samples can be
// written in place: every chunk of it is of even length.
std::map<std::uint16_t, std::vector<std::int16_t>>& PageClips()
{
    static std::map<std::uint16_t, std::vector<std::int16_t>> clips;
    return clips;
}

// Writes a file's header fields, little-endian, as WebAssembly stores them.
class WaveWriter {
public:
    explicit WaveWriter(std::byte* at)
        : m_at(at)
    {
    }
    void Id(const char (&id)[5]) { Bytes(id, 4); }
    void U16(std::uint16_t value)
    {
        const unsigned char bytes[] = { static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8) };
        Bytes(bytes, sizeof bytes);
    }
    void U32(std::uint32_t value)
    {
        U16(static_cast<std::uint16_t>(value));
        U16(static_cast<std::uint16_t>(value >> 16));
    }
    void Bytes(const void* data, std::size_t size)
    {
        std::memcpy(m_at, data, size);
        m_at += size;
    }
    std::byte* At() const { return m_at; }

private:
    std::byte* m_at;
};

} // namespace

std::span<std::int16_t> KeepPageClip(
    std::uint16_t clip, std::uint16_t channels, std::uint32_t sampleRate, std::size_t frames)
{
    constexpr std::size_t kHeaderSize = 12 + (8 + 16) + 8; // RIFF, fmt and the data chunk's header
    constexpr std::uint32_t kListSize = 4; // "INFO" and no entries
    const std::size_t samples = frames * channels;
    const std::uint16_t blockAlign = static_cast<std::uint16_t>(channels * 2u);
    // The RIFF size counts all but its own 8 bytes.
    if (channels == 0
        || frames > (std::numeric_limits<std::uint32_t>::max() - kHeaderSize - (8 + kListSize)) / blockAlign)
        return {};
    const auto dataSize = static_cast<std::uint32_t>(samples * 2);
    const std::size_t fileSize = kHeaderSize + dataSize + 8 + kListSize;
    std::vector<std::int16_t> file(fileSize / 2);
    WaveWriter wave(reinterpret_cast<std::byte*>(file.data()));
    wave.Id("RIFF");
    wave.U32(static_cast<std::uint32_t>(fileSize - 8));
    wave.Id("WAVE");
    wave.Id("fmt ");
    wave.U32(16);
    wave.U16(1);
    wave.U16(channels);
    wave.U32(sampleRate);
    wave.U32(sampleRate * blockAlign);
    wave.U16(blockAlign);
    wave.U16(16);
    wave.Id("data");
    wave.U32(dataSize);
    WaveWriter list(wave.At() + dataSize);
    list.Id("LIST");
    list.U32(kListSize);
    list.Id("INFO");
    auto& kept = PageClips()[clip];
    kept = std::move(file);
    return std::span<std::int16_t>(kept).subspan(kHeaderSize / 2, samples);
}

std::span<const std::byte> ClipResource(std::uint16_t clip)
{
    const auto found = PageClips().find(clip);
    if (found == PageClips().end())
        return {};
    return std::as_bytes(std::span<const std::int16_t>(found->second));
}

} // namespace kazune
