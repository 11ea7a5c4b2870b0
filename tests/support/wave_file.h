#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kazune::test {

// Builds clip files in the built-in format, for tests that feed the parser or
// the player a clip of their own.
std::vector<std::byte> MakeWaveFile(const std::vector<std::int16_t>& samples, bool withList = true);

void PutLe16(std::vector<std::byte>& bytes, std::size_t at, std::uint16_t value);
void PutLe32(std::vector<std::byte>& bytes, std::size_t at, std::uint32_t value);

// Reads a whole file; empty if it cannot be read.
std::vector<std::byte> ReadFile(const std::string& path);

} // namespace kazune::test

namespace kazune::test {

// Where `expected` first lies in `recording`, whole and bit-exact, both
// interleaved samples; -1 if it is not there.
long FindSamples(const std::vector<std::int16_t>& recording, const std::vector<std::int16_t>& expected);

// Where each of `clips` lies in `recording`, searched one after another, as
// text for a failure message: the silence before each clip that did not
// follow on at once, and each clip not found whole.
std::string DescribeJoins(
    const std::vector<std::int16_t>& recording, const std::vector<std::vector<std::int16_t>>& clips);

// The samples of a span of PCM bytes.
std::vector<std::int16_t> Samples(const void* pcm, std::size_t bytes);

} // namespace kazune::test

namespace kazune::test {

// Where a clip was heard in a recording that went through a resampler (a
// graph at another rate), so that it is not bit-exact: found by correlation.
struct HeardClip {
    long start = -1; // frame where the clip begins; -1 if not found
    double correlation = 0; // of the whole clip at that place
    int holes = 0; // 10 ms stretches of the clip heard at under a quarter of their power
    long firstHole = -1; // frame of the clip where the first of them begins
};

// Finds `clips` (interleaved stereo) one after another in `recording`, each
// searched from where the one before it ended.
std::vector<HeardClip> HearClips(
    const std::vector<std::int16_t>& recording, const std::vector<std::vector<std::int16_t>>& clips);

// The same as text for a failure message, and the silence at each join.
std::string DescribeHeard(const std::vector<HeardClip>& heard, const std::vector<std::vector<std::int16_t>>& clips);

} // namespace kazune::test
