/*
 * Walks the chunks of a RIFF/WAVE file held in memory and finds its PCM bytes without copying
 * them. ParseWave checks the 12-byte header, then steps from chunk to chunk, and the first fault
 * ends it through Fail with a WaveError that ToString can word. The byte readers and IdIs check no
 * bounds themselves, so ParseWave compares sizes before it calls them. The span it returns points
 * into the caller's bytes, which must outlive it.
 */
#include "wave.h"

#include <cstring>

namespace kazune {

namespace {

std::uint32_t ReadLe32(std::span<const std::byte> bytes, std::size_t at)
{
    // Lowest index is least significant, whatever the machine's byte order: 44 AC 00 00 reads as
    // 0xAC44, 44100.
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8
        | static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

std::uint16_t ReadLe16(std::span<const std::byte> bytes, std::size_t at)
{
    return static_cast<std::uint16_t>(static_cast<unsigned>(bytes[at]) | static_cast<unsigned>(bytes[at + 1]) << 8);
}

// The array of 5 is four characters and the terminator, which the comparison leaves out; an id of
// another length does not compile.
bool IdIs(std::span<const std::byte> bytes, std::size_t at, const char (&id)[5])
{
    return std::memcmp(bytes.data() + at, id, 4) == 0;
}

WaveParse Fail(WaveError error)
{
    WaveParse result;
    result.error = error;
    return result;
}

} // namespace

std::string_view ToString(WaveError error)
{
    switch (error) {
    case WaveError::None:
        return "well-formed";
    case WaveError::TooShort:
        return "too short for a RIFF header";
    case WaveError::NotRiff:
        return "not a RIFF file";
    case WaveError::RiffSizeMismatch:
        return "RIFF size does not match the file";
    case WaveError::NotWave:
        return "not a WAVE form";
    case WaveError::ChunkPastEnd:
        return "a chunk runs past the end of the file";
    case WaveError::NoFormat:
        return "no format chunk";
    case WaveError::NotPcm:
        return "not PCM";
    case WaveError::WrongLayout:
        return "not 16-bit stereo at 44100 Hz";
    case WaveError::NoData:
        return "no data chunk";
    case WaveError::PartialFrame:
        return "data is not a whole number of frames";
    case WaveError::NoInfoList:
        return "no LIST chunk";
    }
    return "unknown";
}

WaveParse ParseWave(std::span<const std::byte> file)
{
    constexpr std::size_t kRiffHeader = 12;
    constexpr std::size_t kChunkHeader = 8;
    constexpr std::size_t kFormatSize = 16;

    if (file.size() < kRiffHeader)
        return Fail(WaveError::TooShort);
    if (!IdIs(file, 0, "RIFF"))
        return Fail(WaveError::NotRiff);
    // The size field leaves out itself and the id before it: a 1000-byte file must say 992. The
    // length check above keeps the subtraction from wrapping.
    if (ReadLe32(file, 4) != file.size() - 8)
        return Fail(WaveError::RiffSizeMismatch);
    if (!IdIs(file, 8, "WAVE"))
        return Fail(WaveError::NotWave);

    bool haveFormat = false;
    bool haveList = false;
    std::span<const std::byte> data;
    // Kept apart from the span, since a data chunk of size 0 is present yet empty.
    bool haveData = false;

    std::size_t at = kRiffHeader;
    while (at < file.size()) {
        if (file.size() - at < kChunkHeader)
            return Fail(WaveError::ChunkPastEnd);
        const std::uint32_t size = ReadLe32(file, at + 4);
        const std::size_t body = at + kChunkHeader;
        // Compare without adding, so a huge size cannot wrap around.
        if (size > file.size() - body)
            return Fail(WaveError::ChunkPastEnd);

        if (IdIs(file, at, "fmt ")) {
            // The fields read below reach body + 15; extra bytes in a longer chunk are ignored.
            if (size < kFormatSize)
                return Fail(WaveError::ChunkPastEnd);
            if (ReadLe16(file, body) != 1)
                return Fail(WaveError::NotPcm);
            if (ReadLe16(file, body + 2) != kChannels || ReadLe32(file, body + 4) != kSampleRate
                || ReadLe32(file, body + 8) != kBytesPerSecond || ReadLe16(file, body + 12) != kBytesPerFrame
                || ReadLe16(file, body + 14) != kBitsPerSample)
                return Fail(WaveError::WrongLayout);
            haveFormat = true;
        } else if (IdIs(file, at, "data")) {
            // The format must come first: data ahead of it fails even if a format chunk follows.
            if (!haveFormat)
                return Fail(WaveError::NoFormat);
            // A frame is 4 bytes, so a size of 10 leaves 2 over and fails.
            if (size % kBytesPerFrame != 0)
                return Fail(WaveError::PartialFrame);
            // A later data chunk replaces an earlier one.
            data = file.subspan(body, size);
            haveData = true;
        } else if (IdIs(file, at, "LIST")) {
            // Only its presence counts; the contents are not read.
            haveList = true;
        }
        // Chunks are padded to an even length; a pad byte missing at the very
        // end is tolerated.
        at = body + size + (size & 1u);
    }

    if (!haveFormat)
        return Fail(WaveError::NoFormat);
    if (!haveData)
        return Fail(WaveError::NoData);
    if (!haveList)
        return Fail(WaveError::NoInfoList);

    WaveParse result;
    result.samples.pcm = data;
    return result;
}

} // namespace kazune
