// The reader against real sound servers with a null sink: the PulseAudio
// daemon, and PipeWire at its own block size and at blocks of 1024 and 8192
// frames (the last as long as a Bluetooth headset's buffer). Each graph runs
// at the clips' own rate, so recordings are bit-exact.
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
using Clock = std::chrono::steady_clock;
using Event = test::RecordingClient::Event;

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

// Each clip's samples, in reading order.
std::vector<std::vector<std::int16_t>> EachClip(const std::vector<ReadingStep>& order)
{
    std::vector<std::vector<std::int16_t>> clips;
    for (const ReadingStep& step : order) {
        const auto clip = FindClip(step.clip);
        clips.push_back(test::Samples(clip->pcm.data(), clip->pcm.size()));
    }
    return clips;
}

std::chrono::milliseconds ReadingLength(const std::vector<ReadingStep>& order)
{
    std::chrono::microseconds length { 0 };
    for (const ReadingStep& step : order)
        length += ClipDuration(step.clip);
    return std::chrono::duration_cast<std::chrono::milliseconds>(length);
}

struct ServerSetup {
    test::ServerKind kind;
    int quantum; // frames; 0 leaves it to the server
    const char* name;
};

void PrintTo(const ServerSetup& setup, std::ostream* out)
{
    *out << setup.name;
}

class ReaderPulseTest : public testing::TestWithParam<ServerSetup> {
protected:
    ReaderPulseTest()
        : server(GetParam().kind)
    {
    }
    void SetUp() override
    {
        ASSERT_TRUE(server.Start()) << "cannot start " << server.Name();
        if (GetParam().quantum > 0) {
            ASSERT_TRUE(server.ForceQuantum(GetParam().quantum));
        }
    }
    void TearDown() override { g_bReading = 0; }

    test::PulseServer server;
    test::RecordingClient client;
};

// The recording of a reading is its clips, in reading order, end to end:
// nothing between them and nothing lost.
TEST_P(ReaderPulseTest, ARecordedReadingIsItsOrderWithNoGaps)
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
    const auto recording = recorder.Stop();
    EXPECT_GE(test::FindSamples(recording, ClipsEndToEnd(order, order.size())), 0)
        << "the reading of " << made.text
        << " is not its clips end to end:" << test::DescribeJoins(recording, EachClip(order));
    EXPECT_EQ(client.Events(), (std::vector<Event> { { Event::Finished, 1 }, { Event::Ended, 1 } }));
    EXPECT_EQ(client.Sound(), std::vector<bool> { true });
}

// A stop ends the reading where a clip ends: what was heard is a whole
// number of clips, and the reader ends within one clip of the stop.
TEST_P(ReaderPulseTest, AStopEndsTheReadingAtTheEndOfAClip)
{
    const MadeProblem made = GenerateProblem(DigitCount::Of<3>(), 1'760'000'100);
    const auto order = ReadingOrder(made.problem);
    test::MonitorRecorder recorder(server);
    ASSERT_TRUE(recorder.Start());
    g_bReading = 1;
    Clock::duration stopTook {};
    {
        ReaderThread reader(1, made.problem, client, MakePulseOutput);
        std::this_thread::sleep_for(2500ms);
        const auto stopAt = Clock::now();
        g_bReading = 0;
        ASSERT_TRUE(client.WaitForEnd(1, 10s));
        stopTook = Clock::now() - stopAt;
    }
    const auto recording = recorder.Stop();

    EXPECT_EQ(client.Events(), (std::vector<Event> { { Event::Ended, 1 } }))
        << "a stopped reading gets no end-of-reading update";
    // The longest clip, and a stop window of at most two of the largest
    // blocks and the reader's own margin.
    EXPECT_LT(stopTook, 1556ms + 500ms);
    // The longest prefix of whole clips found in the recording, with no
    // start of the clip after it.
    std::size_t heard = 0;
    for (std::size_t count = 1; count <= order.size(); ++count) {
        if (test::FindSamples(recording, ClipsEndToEnd(order, count)) >= 0)
            heard = count;
    }
    ASSERT_GE(heard, 2u) << test::DescribeJoins(recording, EachClip(order));
    EXPECT_LT(heard, order.size());
    const long at = test::FindSamples(recording, ClipsEndToEnd(order, heard));
    const auto end = static_cast<std::size_t>(at) + ClipsEndToEnd(order, heard).size();
    const auto rest = std::vector<std::int16_t>(recording.begin() + static_cast<long>(end), recording.end());
    EXPECT_TRUE(std::all_of(rest.begin(), rest.end(), [](std::int16_t s) { return s == 0; }))
        << "something was played after clip " << heard;
}

// A sink that takes two seconds to wake delays the reading, and then plays
// it whole; it is not taken for a dead one.
TEST_P(ReaderPulseTest, ASinkThatWakesLateStillPlaysTheWholeReading)
{
    const MadeProblem made = GenerateProblem(DigitCount::Of<1>(), 1'760'000'200);
    const auto order = ReadingOrder(made.problem);
    test::MonitorRecorder recorder(server);
    ASSERT_TRUE(recorder.Start());
    ASSERT_TRUE(server.HoldSink(true));
    g_bReading = 1;
    const auto start = Clock::now();
    Clock::duration took {};
    {
        ReaderThread reader(1, made.problem, client, MakePulseOutput);
        std::this_thread::sleep_for(2s);
        ASSERT_TRUE(server.HoldSink(false));
        ASSERT_TRUE(client.WaitForEnd(1, 30s));
        took = Clock::now() - start;
    }
    const auto recording = recorder.Stop();

    EXPECT_EQ(client.Events(), (std::vector<Event> { { Event::Finished, 1 }, { Event::Ended, 1 } }));
    EXPECT_EQ(client.Sound(), std::vector<bool> { true });
    EXPECT_GE(took, ReadingLength(order) + 1900ms) << "the end of the reading came before it could be heard";
    // A monitor that wakes with its sink can miss the very first block; all
    // from the first clip's 2048th frame on is there, end to end.
    auto expected = ClipsEndToEnd(order, order.size());
    expected.erase(expected.begin(), expected.begin() + 2048 * 2);
    EXPECT_GE(test::FindSamples(recording, expected), 0)
        << "the reading of " << made.text << " was not heard whole:" << test::DescribeJoins(recording, EachClip(order));
}

// A server that goes away mid-reading ends the reading at once, told as a
// loss of sound; the reading counts as read, so it can be heard again.
TEST_P(ReaderPulseTest, TheServerGoingAwayEndsTheReadingAtOnce)
{
    const MadeProblem made = GenerateProblem(DigitCount::Of<4>(), 1'760'000'300);
    g_bReading = 1;
    testing::internal::CaptureStderr();
    Clock::duration took {};
    {
        ReaderThread reader(1, made.problem, client, MakePulseOutput);
        std::this_thread::sleep_for(1s);
        const auto killedAt = Clock::now();
        server.Kill();
        ASSERT_TRUE(client.WaitForEnd(1, 10s));
        took = Clock::now() - killedAt;
    }
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_LT(took, 500ms);
    EXPECT_EQ(client.Events(), (std::vector<Event> { { Event::Finished, 1 }, { Event::Ended, 1 } }));
    EXPECT_EQ(client.Sound(), (std::vector<bool> { true, false }));
    EXPECT_NE(said.find("kazune: the sound server went away"), std::string::npos) << said;
}

INSTANTIATE_TEST_SUITE_P(Servers, ReaderPulseTest,
    testing::Values(ServerSetup { test::ServerKind::PulseAudio, 0, "PulseAudio" },
        ServerSetup { test::ServerKind::PipeWire, 0, "PipeWire" },
        ServerSetup { test::ServerKind::PipeWire, 1024, "PipeWireQuantum1024" },
        ServerSetup { test::ServerKind::PipeWire, 8192, "PipeWireQuantum8192" }),
    [](const testing::TestParamInfo<ServerSetup>& setup) { return std::string(setup.param.name); });

} // namespace
} // namespace kazune
