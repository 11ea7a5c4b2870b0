/*
 * Checks the wave parser and the float-to-16-bit conversion against data built in memory. One test
 * parses a well-formed file; the parameterised one builds a similar file for each case, lets the
 * case damage it in place and expects a particular error and no samples. The conversion test
 * stands apart and shares nothing with these.
 */
#include "wave.h"

#include "support/wave_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>

namespace kazune {
namespace {

using test::MakeWaveFile;
using test::PutLe16;
using test::PutLe32;

// Interleaved stereo, so 100 frames give 200 samples. Each sample differs from its neighbours, and
// the cast wraps once i * 37 passes 32767, which the short lengths used here do not reach.
std::vector<std::int16_t> Ramp(std::size_t frames)
{
    std::vector<std::int16_t> samples(frames * 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(i * 37);
    return samples;
}

TEST(ParseWaveTest, AcceptsTheClipFormatAndPointsAtItsSamples)
{
    const auto file = MakeWaveFile(Ramp(100));
    const WaveParse parse = ParseWave(file);
    ASSERT_TRUE(parse) << ToString(parse.error);
    // The samples are a view into the file's own bytes, so the file must outlive the parse result.
    // They start after 12 bytes of RIFF header, 24 of format chunk and 8 of data chunk header; 100
    // frames of 4 bytes make the 400.
    EXPECT_EQ(parse.samples.pcm.data(), file.data() + 44);
    EXPECT_EQ(parse.samples.pcm.size(), 400u);
    EXPECT_EQ(parse.samples.frames(), 100u);
}

struct Malformed {
    const char* name;
    WaveError expected;
    // Changes the file in place and may also shorten it.
    std::function<void(std::vector<std::byte>&)> spoil;

    // GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
    // struct's raw bytes.
    friend void PrintTo(const Malformed& m, std::ostream* out) { *out << m.name; }
};

class MalformedWaveTest : public testing::TestWithParam<Malformed> { };

// Each spoiled file is refused with its reason. The spoiled copy is exactly
// as long as its content, so AddressSanitizer sees any read past its end.
TEST_P(MalformedWaveTest, IsRefused)
{
    auto file = MakeWaveFile(Ramp(64));
    GetParam().spoil(file);
    // Shrinking a vector keeps its capacity, so a read past the end of the spoiled one could still
    // land in memory it owns.
    const std::vector<std::byte> exact(file.begin(), file.end());
    const WaveParse parse = ParseWave(exact);
    EXPECT_FALSE(parse);
    EXPECT_EQ(parse.error, GetParam().expected) << ToString(parse.error);
    EXPECT_TRUE(parse.samples.pcm.empty());
}

// Cuts the file and mends the RIFF size, which counts what follows the first 8 bytes, so that the
// parser gets past that check to the chunks. Below 8 bytes there is no whole size field to write.
void Resize(std::vector<std::byte>& file, std::size_t size)
{
    file.resize(size);
    if (size >= 8)
        PutLe32(file, 4, static_cast<std::uint32_t>(size - 8));
}

// Offsets follow the 44-byte header: format chunk size at 16, format tag at 20, channels at 22,
// rate at 24, bits at 34, data id at 36 and data size at 40. The 64 frames fill 256 bytes, so a
// data size of 255 plus padding ends at the same place. The plain resize in "truncated" leaves the
// old RIFF size standing, while Resize mends it to reach later checks. The closing lambda makes
// the case names part of the test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(Cases, MalformedWaveTest,
    testing::Values(Malformed { "empty", WaveError::TooShort, [](auto& f) { f.clear(); } },
        Malformed { "elevenBytes", WaveError::TooShort, [](auto& f) { f.resize(11); } },
        Malformed { "notRiff", WaveError::NotRiff, [](auto& f) { f[0] = std::byte { 'X' }; } },
        Malformed { "notWave", WaveError::NotWave, [](auto& f) { f[8] = std::byte { 'X' }; } },
        Malformed { "riffSizeTooBig", WaveError::RiffSizeMismatch,
            [](auto& f) { PutLe32(f, 4, static_cast<std::uint32_t>(f.size())); } },
        Malformed { "truncated", WaveError::RiffSizeMismatch, [](auto& f) { f.resize(f.size() - 60); } },
        Malformed { "truncatedWithSizeMended", WaveError::ChunkPastEnd, [](auto& f) { Resize(f, f.size() - 100); } },
        Malformed { "dataSizePastEnd", WaveError::ChunkPastEnd, [](auto& f) { PutLe32(f, 40, 0xfffffff0u); } },
        Malformed { "formatSizePastEnd", WaveError::ChunkPastEnd, [](auto& f) { PutLe32(f, 16, 0x7fffffffu); } },
        Malformed { "formatTooSmall", WaveError::ChunkPastEnd, [](auto& f) { PutLe32(f, 16, 8); } },
        Malformed { "headerOnly", WaveError::ChunkPastEnd, [](auto& f) { Resize(f, 40); } },
        Malformed { "notPcm", WaveError::NotPcm, [](auto& f) { PutLe16(f, 20, 3); } },
        Malformed { "eightBit", WaveError::WrongLayout, [](auto& f) { PutLe16(f, 34, 8); } },
        Malformed { "mono", WaveError::WrongLayout, [](auto& f) { PutLe16(f, 22, 1); } },
        Malformed { "otherRate", WaveError::WrongLayout, [](auto& f) { PutLe32(f, 24, 48000); } },
        Malformed { "oddDataSize", WaveError::PartialFrame,
            [](auto& f) {
                // 255 bytes of data plus its pad byte: the chunks still fit.
                PutLe32(f, 40, 255);
            } },
        Malformed { "noFormat", WaveError::NoFormat, [](auto& f) { std::memcpy(f.data() + 12, "junk", 4); } },
        Malformed { "noData", WaveError::NoData, [](auto& f) { std::memcpy(f.data() + 36, "junk", 4); } },
        Malformed { "noList", WaveError::NoInfoList, [](auto& f) { Resize(f, f.size() - 50); } }),
    [](const testing::TestParamInfo<Malformed>& param) { return std::string(param.param.name); });

// Every 16-bit sample, decoded to a float as a browser does, comes back as
// it was; anything else is rounded to the nearest, ties to even, and held to
// the range.
TEST(SampleFromFloatTest, GivesBackEvery16BitSampleAndRoundsTheRest)
{
    // Dividing by a power of two is exact in a float, so strict equality is fair. The counter is
    // an int because a 16-bit one could never pass 32767 to end the loop.
    for (int sample = -32768; sample <= 32767; ++sample)
        ASSERT_EQ(SampleFromFloat(static_cast<float>(sample) / 32768.0f), sample);
    // One 16-bit step. Multiplying by it only shifts the exponent, so 0.5f * step is a true tie;
    // 1.0f is 32768 steps, one more than the largest sample.
    const float step = 1.0f / 32768.0f;
    const float infinity = std::numeric_limits<float>::infinity();
    const struct {
        float value;
        int sample;
    } cases[] = {
        { 0.5f * step, 0 }, // ties go to the even neighbour
        { 1.5f * step, 2 },
        { 2.5f * step, 2 },
        { -0.5f * step, 0 },
        { -1.5f * step, -2 },
        { 0.49f * step, 0 },
        { 0.51f * step, 1 },
        { -0.51f * step, -1 },
        { 1e-40f, 0 }, // subnormal
        { 32766.5f * step, 32766 },
        { 32767.4f * step, 32767 },
        { 1.0f, 32767 }, // held to the range
        { 2.0f, 32767 },
        { infinity, 32767 },
        { -32768.4f * step, -32768 },
        { -1.5f, -32768 },
        { -infinity, -32768 },
        { std::numeric_limits<float>::quiet_NaN(), 0 }, // silence
        { -std::numeric_limits<float>::quiet_NaN(), 0 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(SampleFromFloat(c.value), c.sample) << "for " << c.value / step << " steps";
}

} // namespace
} // namespace kazune
