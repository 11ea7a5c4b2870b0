// The reader against a real PulseAudio server with a null sink.
#include "clip_bank.h"
#include "reader.h"
#include "reading_order.h"

#include "support/pulse_server.h"
#include "support/recording_client.h"
#include "support/wave_file.h"

#include <gtest/gtest.h>

#include <thread>

namespace kazune {
namespace {

using namespace std::chrono_literals;

std::vector<std::int16_t> ClipsEndToEnd(const std::vector<ReadingStep>& order, std::size_t count)
{
    std::vector<std::int16_t> samples;
    for (std::size_t i = 0; i < count; ++i) {
        const auto clip = FindClip(order[i].clip);
        const auto clipSamples = test::Samples(clip->pcm.data(), clip->pcm.size());
        samples.insert(samples.end(), clipSamples.begin(), clipSamples.end());
    }
    return samples;
}

class ReaderPulseTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.Start()); }
    void TearDown() override { g_bReading = 0; }

    test::PulseServer server;
    test::RecordingClient client;
};

// The recording of a reading is its clips, in reading order, end to end:
// nothing between them and nothing lost.
TEST_F(ReaderPulseTest, ARecordedReadingIsItsOrderWithNoGaps)
{
    const MadeProblem made = GenerateProblem(DigitCount::Of<2>(), 1'760'000'000);
    const auto order = ReadingOrder(made.problem);
    test::MonitorRecorder recorder(server);
    ASSERT_TRUE(recorder.Start());
    g_bReading = 1;
    {
        ReaderThread reader(1, made.problem, client, MakePulseOutput);
        ASSERT_TRUE(client.WaitForEnd(1, 60s));
    }
    std::this_thread::sleep_for(100ms);
    const auto recording = recorder.Stop();
    EXPECT_GE(test::FindSamples(recording, ClipsEndToEnd(order, order.size())), 0)
        << "the reading of " << made.text << " is not its clips end to end";
    EXPECT_EQ(client.Events().front().kind, test::RecordingClient::Event::Finished);
}

// A stop ends the reading where a clip ends: what was heard is a whole
// number of clips, and the reader ends within one clip of the stop.
TEST_F(ReaderPulseTest, AStopEndsTheReadingAtTheEndOfAClip)
{
    const MadeProblem made = GenerateProblem(DigitCount::Of<3>(), 1'760'000'100);
    const auto order = ReadingOrder(made.problem);
    test::MonitorRecorder recorder(server);
    ASSERT_TRUE(recorder.Start());
    g_bReading = 1;
    std::chrono::steady_clock::duration stopTook {};
    {
        ReaderThread reader(1, made.problem, client, MakePulseOutput);
        std::this_thread::sleep_for(2500ms);
        const auto stopAt = std::chrono::steady_clock::now();
        g_bReading = 0;
        ASSERT_TRUE(client.WaitForEnd(1, 10s));
        stopTook = std::chrono::steady_clock::now() - stopAt;
    }
    std::this_thread::sleep_for(100ms);
    const auto recording = recorder.Stop();

    EXPECT_EQ(client.Events().size(), 1u) << "a stopped reading gets no end-of-reading update";
    EXPECT_LT(stopTook, 1556ms + 250ms);
    // The longest prefix of whole clips found in the recording, with no
    // start of the clip after it.
    std::size_t heard = 0;
    for (std::size_t count = 1; count <= order.size(); ++count) {
        if (test::FindSamples(recording, ClipsEndToEnd(order, count)) >= 0)
            heard = count;
    }
    EXPECT_GE(heard, 2u);
    EXPECT_LT(heard, order.size());
    const long at = test::FindSamples(recording, ClipsEndToEnd(order, heard));
    const auto end = static_cast<std::size_t>(at) + ClipsEndToEnd(order, heard).size();
    const auto rest = std::vector<std::int16_t>(recording.begin() + static_cast<long>(end), recording.end());
    EXPECT_TRUE(std::all_of(rest.begin(), rest.end(), [](std::int16_t s) { return s == 0; }))
        << "something was played after clip " << heard;
}

} // namespace
} // namespace kazune
