#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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
