#include "clip_bank.h"
#include "clip_resource.h"

#include "support/clip_lengths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <span>
#include <vector>

namespace kazune {
namespace {

std::vector<std::byte> ResourceBytes(ClipId clip)
{
    const auto bytes = ClipResource(clip);
    return { bytes.begin(), bytes.end() };
}

// The loudest sample of the first channel (both channels are alike).
int PeakSample(const WaveSamples& samples)
{
    int peak = 0;
    for (std::size_t at = 0; at + 1 < samples.pcm.size(); at += kBytesPerFrame) {
        std::int16_t sample;
        std::memcpy(&sample, samples.pcm.data() + at, 2);
        peak = std::max(peak, std::abs(static_cast<int>(sample)));
    }
    return peak;
}

double Dbfs(int sample)
{
    return 20 * std::log10(std::max(sample, 1) / 32768.0);
}

// The loudness of a clip's speech, measured as res/voice/make_clips.sh
// measures it when it sets the clips' levels: the first channel, from its
// first frame, in whole 20 ms windows (882 frames, one after another; a part
// window at the end is left out). A window's power is the mean square of its
// samples, full scale 1; the windows above -40 dBFS are speech, and the
// loudness is the mean power of those, in dB. No speech gives -200.
double SpeechLoudnessDb(const WaveSamples& samples)
{
    constexpr std::uint32_t kWindow = kSampleRate / 50;
    constexpr double kGate = 1e-4; // -40 dBFS
    double sum = 0;
    int speech = 0;
    for (std::uint32_t start = 0; start + kWindow <= samples.frames(); start += kWindow) {
        double power = 0;
        for (std::uint32_t frame = start; frame < start + kWindow; ++frame) {
            std::int16_t sample;
            std::memcpy(&sample, samples.pcm.data() + std::size_t { frame } * kBytesPerFrame, 2);
            power += (sample / 32768.0) * (sample / 32768.0);
        }
        power /= kWindow;
        if (power > kGate) {
            sum += power;
            ++speech;
        }
    }
    return speech > 0 ? 10 * std::log10(sum / speech) : -200;
}

// Every clip is built in, in exactly the clip format, with the length that
// sets its pace. Its speech is as loud as every other clip's, and no sample
// is above -1 dBFS.
TEST(BuiltInClipsTest, FortyWellFormedClipsOfTheirLengthAndLevel)
{
    ASSERT_EQ(test::ExpectedClipSeconds().size(), kClipCount);
    std::multimap<double, ClipId> loudnesses;
    for (const auto& [clip, seconds] : test::ExpectedClipSeconds()) {
        SCOPED_TRACE(testing::Message() << "clip " << clip);
        const auto bytes = ResourceBytes(clip);
        ASSERT_FALSE(bytes.empty()) << "not built in";
        const WaveParse parse = ParseWave(bytes);
        ASSERT_TRUE(parse) << ToString(parse.error);
        // The header is the plain 44-byte one and the clip ends with its
        // 50-byte LIST chunk.
        EXPECT_EQ(parse.samples.pcm.data(), bytes.data() + 44);
        EXPECT_EQ(bytes.size(), 44 + parse.samples.pcm.size() + 50);
        EXPECT_EQ(std::memcmp(bytes.data() + 44 + parse.samples.pcm.size(), "LIST", 4), 0);

        const double actual = static_cast<double>(parse.samples.frames()) / kSampleRate;
        EXPECT_NEAR(actual, seconds, 0.005);

        const auto found = FindClip(clip);
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->pcm.size(), parse.samples.pcm.size());
        const double loudness = SpeechLoudnessDb(*found);
        loudnesses.emplace(loudness, clip);
        // 29204 is the largest sample at or below -1 dBFS (32768 * 10^(-1/20)
        // is 29204.6).
        EXPECT_LE(PeakSample(*found), 29204) << Dbfs(PeakSample(*found)) << " dBFS";
        // Equally loud, but not by turning everything down.
        EXPECT_GT(loudness, -20);
    }
    ASSERT_FALSE(loudnesses.empty());
    const auto& [low, quietest] = *loudnesses.begin();
    const auto& [high, loudest] = *loudnesses.rbegin();
    EXPECT_LE(high - low, 1.0) << "some words sound quieter than others: clip " << quietest << " at " << low
                               << " dB, clip " << loudest << " at " << high << " dB";
}

// The power of a square wave of the given amplitude, full scale 1.
double Power(int amplitude)
{
    return (amplitude / 32768.0) * (amplitude / 32768.0);
}

// The measure itself, on made-up samples whose loudness is known.
TEST(BuiltInClipsTest, SpeechLoudnessIsTheMeanPowerOfTheWindowsAboveTheGate)
{
    constexpr int kWindow = 882;
    // A run of whole windows of a square wave with the given amplitude: its
    // power is the amplitude squared.
    struct Run {
        int windows;
        std::int16_t amplitude;
    };
    const struct {
        const char* what;
        std::vector<Run> runs;
        int extraFrames; // of full scale, after the runs: a part window
        double expected;
    } cases[] = {
        { "one level", { { 10, 3277 } }, 0, -20.0 },
        { "silence is left out", { { 3, 0 }, { 10, 3277 }, { 7, 0 } }, 0, -20.0 },
        { "windows at -44 dBFS are left out", { { 10, 3277 }, { 5, 206 } }, 0, -20.0 },
        { "windows just above the gate count", { { 10, 3277 }, { 10, 330 } }, 0,
            10 * std::log10((Power(3277) + Power(330)) / 2) },
        { "powers are averaged, not levels", { { 10, 3277 }, { 10, 1639 } }, 0,
            10 * std::log10((Power(3277) + Power(1639)) / 2) },
        { "a part window at the end is left out", { { 10, 3277 } }, kWindow - 1, -20.0 },
        { "no speech", { { 10, 100 } }, 0, -200 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::int16_t> pcm;
        for (const Run& run : c.runs)
            for (int frame = 0; frame < run.windows * kWindow; ++frame) {
                const std::int16_t sample = frame % 2 ? -run.amplitude : run.amplitude;
                pcm.insert(pcm.end(), { sample, sample });
            }
        for (int frame = 0; frame < c.extraFrames; ++frame)
            pcm.insert(pcm.end(), { 32767, 32767 });
        const WaveSamples samples { std::as_bytes(std::span(pcm)) };
        EXPECT_NEAR(SpeechLoudnessDb(samples), c.expected, 0.01);
    }
}

TEST(BuiltInClipsTest, UnknownClipsHaveNoSamples)
{
    for (ClipId clip : { ClipId { 0 }, ClipId { 11 }, ClipId { 10004 }, ClipId { 65535 } }) {
        EXPECT_FALSE(FindClip(clip).has_value()) << clip;
        EXPECT_EQ(ClipDuration(clip).count(), 0) << clip;
    }
    EXPECT_NEAR(static_cast<double>(ClipDuration(CLIP_OPENING).count()), 1'556'000, 5'000);
}

} // namespace
} // namespace kazune
