#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace kazune {

// Every clip is 16-bit stereo PCM at 44100 Hz.
constexpr std::uint32_t kSampleRate = 44100;
constexpr std::uint16_t kChannels = 2;
constexpr std::uint16_t kBitsPerSample = 16;
constexpr std::uint32_t kBytesPerFrame = kChannels * kBitsPerSample / 8;
constexpr std::uint32_t kBytesPerSecond = kSampleRate * kBytesPerFrame;

// How long `bytes` of clip samples play.
constexpr std::chrono::microseconds PcmDuration(std::uint64_t bytes)
{
    return std::chrono::microseconds(static_cast<std::int64_t>(bytes * 1'000'000 / kBytesPerSecond));
}

// A decoded sample, from -1 to 1, as a 16-bit one: rounded to the nearest,
// ties to even, and held to the 16-bit range; a NaN is silence. A clip of
// 16-bit samples decodes to exact multiples of 1/32768, which come back as
// they were. Inline, for the loop over every sample of every clip that a
// page does as it starts: the rounding adds 1.5 * 2^23, where a float's steps
// are whole numbers, and reads the sum's low bits, in two thirds of the time
// that WebAssembly's float-to-integer conversion, guarded against traps,
// takes.
inline std::int16_t SampleFromFloat(float value)
{
    const float scaled = value * 32768.0f;
    if (!(scaled >= -32768.0f))
        return scaled != scaled ? 0 : -32768;
    if (scaled >= 32767.0f)
        return 32767;
    const float shifted = scaled + 12582912.0f;
    std::uint32_t bits;
    std::memcpy(&bits, &shifted, sizeof bits);
    return static_cast<std::int16_t>(static_cast<std::int32_t>(bits) - 0x4B400000);
}

// The samples of a well-formed clip, pointing into the file's bytes.
struct WaveSamples {
    std::span<const std::byte> pcm;
    std::uint32_t frames() const { return static_cast<std::uint32_t>(pcm.size() / kBytesPerFrame); }
    std::chrono::microseconds duration() const { return PcmDuration(pcm.size()); }
};

enum class WaveError {
    None,
    TooShort,
    NotRiff,
    RiffSizeMismatch,
    NotWave,
    ChunkPastEnd,
    NoFormat,
    NotPcm,
    WrongLayout, // not 16-bit stereo 44100 Hz
    NoData,
    PartialFrame,
    NoInfoList,
};

std::string_view ToString(WaveError error);

struct WaveParse {
    WaveSamples samples;
    WaveError error = WaveError::None;
    explicit operator bool() const { return error == WaveError::None; }
};

// Checks a clip file: "RIFF" with the right size, "WAVE", a "fmt " chunk of
// 16-bit stereo 44100 Hz PCM, a "data" chunk of whole frames and the "LIST"
// chunk that ends every clip. Every chunk must lie inside `file`; nothing is
// read beyond it.
WaveParse ParseWave(std::span<const std::byte> file);

} // namespace kazune
