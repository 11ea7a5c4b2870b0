#include "clip_bank.h"

#include "support/clip_lengths.h"

#include <QFile>
#include <QResource>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kazune {
namespace {

std::vector<std::byte> ResourceBytes(ClipId clip)
{
    QFile file(QStringLiteral(":/voice/%1.wav").arg(clip));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray data = file.readAll();
    std::vector<std::byte> bytes(static_cast<std::size_t>(data.size()));
    std::memcpy(bytes.data(), data.constData(), bytes.size());
    return bytes;
}

double PeakDbfs(const WaveSamples& samples)
{
    int peak = 0;
    for (std::size_t at = 0; at + 1 < samples.pcm.size(); at += 2) {
        std::int16_t sample;
        std::memcpy(&sample, samples.pcm.data() + at, 2);
        peak = std::max(peak, std::abs(static_cast<int>(sample)));
    }
    return 20 * std::log10(std::max(peak, 1) / 32768.0);
}

// Every clip is built in, in exactly the clip format, with the length that
// sets its pace and the same peak level as the others.
TEST(BuiltInClipsTest, FortyWellFormedClipsOfTheirLengthAndLevel)
{
    ASSERT_EQ(test::ExpectedClipSeconds().size(), kClipCount);
    std::vector<double> peaks;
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
        peaks.push_back(PeakDbfs(*found));
    }
    const auto [low, high] = std::minmax_element(peaks.begin(), peaks.end());
    EXPECT_GT(*low, -1.5);
    EXPECT_LT(*high, -0.5);
    EXPECT_LT(*high - *low, 0.2) << "some words stand out from the others";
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
