// Playback against a real PulseAudio server with a null sink, recording what
// the sink played from its monitor.
#include "clip_bank.h"
#include "play_clip.h"
#include "pulse_output.h"

#include "support/busy_machine.h"
#include "support/clip_lengths.h"
#include "support/pulse_server.h"
#include "support/wave_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace kazune {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class PulseTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_server = new test::PulseServer;
        ASSERT_TRUE(s_server->Start()) << "cannot start a PulseAudio server";
    }
    static void TearDownTestSuite()
    {
        delete s_server;
        s_server = nullptr;
    }
    static test::PulseServer* s_server;
};

test::PulseServer* PulseTest::s_server = nullptr;

std::vector<std::int16_t> ClipSamples(ClipId clip)
{
    const auto samples = FindClip(clip);
    return samples ? test::Samples(samples->pcm.data(), samples->pcm.size()) : std::vector<std::int16_t> {};
}

TEST_F(PulseTest, PlayedClipArrivesWholeAndBitExact)
{
    for (ClipId clip : { ClipId { 5 }, ClipId { 700 }, CLIP_OPENING }) {
        SCOPED_TRACE(testing::Message() << "clip " << clip);
        ASSERT_TRUE(FindClip(clip).has_value()) << "not built in";
        test::MonitorRecorder recorder(*s_server);
        ASSERT_TRUE(recorder.Start());
        PlayClip(clip);
        const auto recording = recorder.Stop();
        EXPECT_GE(test::FindSamples(recording, ClipSamples(clip)), 0) << "not found whole in the recording";
    }
}

// PlayClip returns once the clip has been heard: not before its length, and
// not much after. The null sink plays in blocks on the server's clock, which
// may finish a block a little ahead of this process's clock.
void ExpectPlayClipToReturnWhenHeard()
{
    const test::SilentStream sinkRunning;
    for (ClipId clip : { ClipId { 5 }, ClipId { 2 }, ClipId { 100 }, ClipId { 7000 }, CLIP_OPENING, CLIP_CLOSING }) {
        const auto length = ClipDuration(clip);
        ASSERT_GT(length.count(), 0) << "clip " << clip << " is not built in";
        const auto start = Clock::now();
        PlayClip(clip);
        const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
        std::printf("clip %5u: %7.1f ms long, PlayClip returned after %7.1f ms (+%.1f ms)\n", clip,
            static_cast<double>(length.count()) / 1000, static_cast<double>(took.count()) / 1000,
            static_cast<double>((took - length).count()) / 1000);
        EXPECT_GE(took, length - 2ms) << "clip " << clip;
        EXPECT_LE(took, length + 50ms) << "clip " << clip;
    }
}

TEST_F(PulseTest, PlayClipReturnsWhenTheClipHasBeenHeard)
{
    ExpectPlayClipToReturnWhenHeard();
}

// The same with a build running beside it.
TEST_F(PulseTest, PlayClipReturnsWhenTheClipHasBeenHeardOnABusyMachine)
{
    const test::BusyMachine busy;
    ExpectPlayClipToReturnWhenHeard();
}

// Clips written one behind the other, each when the output says it is due,
// play back to back: the recording is their samples end to end.
TEST_F(PulseTest, ClipsQueuedBeforeTheirPredecessorEndsPlayWithoutGaps)
{
    const std::vector<ClipId> clips = { CLIP_OPENING, 300, 5, CLIP_AFTER_NUMBER_1, CLIP_AFTER_NUMBER_2, CLIP_CLOSING };
    std::vector<std::int16_t> expected;
    for (ClipId clip : clips) {
        const auto samples = ClipSamples(clip);
        ASSERT_FALSE(samples.empty()) << "clip " << clip << " is not built in";
        expected.insert(expected.end(), samples.begin(), samples.end());
    }

    test::MonitorRecorder recorder(*s_server);
    ASSERT_TRUE(recorder.Start());
    PulseOutput output;
    ASSERT_TRUE(output.Open());
    for (ClipId clip : clips) {
        ASSERT_TRUE(output.Write(FindClip(clip)->pcm));
        ASSERT_TRUE(output.WaitForNextClip(20ms));
    }
    ASSERT_TRUE(output.Drain());
    EXPECT_GE(test::FindSamples(recorder.Stop(), expected), 0) << "the clips did not follow one another exactly";
}

} // namespace
} // namespace kazune
