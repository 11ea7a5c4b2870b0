#include "clip_resource.h"
#include "page_clips.h"

#include <map>
#include <vector>

namespace kazune {

namespace {

std::map<std::uint16_t, std::vector<std::byte>>& PageClips()
{
    static std::map<std::uint16_t, std::vector<std::byte>> clips;
    return clips;
}

class WaveWriter {
public:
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
        const auto* bytes = static_cast<const std::byte*>(data);
        m_file.insert(m_file.end(), bytes, bytes + size);
    }
    std::vector<std::byte> Take() { return std::move(m_file); }

private:
    std::vector<std::byte> m_file;
};

} // namespace

void KeepPageClip(
    std::uint16_t clip, std::uint16_t channels, std::uint32_t sampleRate, std::span<const std::int16_t> samples)
{
    // Little-endian, as WebAssembly is: the samples are copied as they lie,
    // and 16-bit samples make a data chunk of even length, which needs no pad.
    const auto dataSize = static_cast<std::uint32_t>(samples.size_bytes());
    constexpr std::uint32_t kListSize = 4; // "INFO" and no entries
    const std::uint16_t blockAlign = static_cast<std::uint16_t>(channels * 2u);
    WaveWriter wave;
    wave.Id("RIFF");
    wave.U32(4 + (8 + 16) + (8 + dataSize) + (8 + kListSize));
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
    wave.Bytes(samples.data(), dataSize);
    wave.Id("LIST");
    wave.U32(kListSize);
    wave.Id("INFO");
    PageClips()[clip] = wave.Take();
}

std::span<const std::byte> ClipResource(std::uint16_t clip)
{
    const auto found = PageClips().find(clip);
    if (found == PageClips().end())
        return {};
    return found->second;
}

} // namespace kazune
