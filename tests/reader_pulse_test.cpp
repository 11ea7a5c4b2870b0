// The reader against real sound servers with a null sink: the PulseAudio
// daemon (its sink with and without rewinds), PipeWire at its own block size
// and at blocks of 1024 and 8192 frames (the last as long as a Bluetooth
// headset's buffer) at the clips' own rate, where recordings are bit-exact,
// and PipeWire's stock 48 kHz graph, where the clips are resampled and found
// in the recording by correlation; and the daemon and PipeWire again with a
// build running beside the reading.
#include "clip_bank.h"
#include "pulse_output.h"
#include "reader.h"
#include "reading_order.h"

#include "support/busy_machine.h"
#include "support/pulse_server.h"
#include "support/recording_client.h"
#include "support/wave_file.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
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
    test::GraphRate rate = test::GraphRate::Clips;
    bool busy = false; // a build runs beside the reading
};

// Clips heard whole and joined with no silence, on a resampling graph: the
// joins measured from the aligned ends and starts, to a frame.
testing::AssertionResult HeardEndToEnd(
    const std::vector<test::HeardClip>& heard, const std::vector<std::vector<std::int16_t>>& clips, std::size_t count)
{
    bool whole = heard.size() >= count;
    for (std::size_t i = 0; whole && i < count; ++i) {
        const long gap = i == 0 ? 0 : heard[i].start - heard[i - 1].start - static_cast<long>(clips[i - 1].size() / 2);
        whole = heard[i].start >= 0 && heard[i].correlation >= 0.99 && heard[i].holes == 0 && std::abs(gap) <= 2;
    }
    if (whole)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "not heard end to end:" << test::DescribeHeard(heard, clips);
}

void PrintTo(const ServerSetup& setup, std::ostream* out)
{
    *out << setup.name;
}

class ReaderPulseTest : public testing::TestWithParam<ServerSetup> {
protected:
    ReaderPulseTest()
        : server(GetParam().kind, GetParam().rate)
    {
    }
    void SetUp() override
    {
        ASSERT_TRUE(server.Start()) << "cannot start " << server.Name();
        if (GetParam().quantum > 0) {
            ASSERT_TRUE(server.ForceQuantum(GetParam().quantum));
        }
        if (GetParam().busy)
            busy = std::make_unique<test::BusyMachine>();
    }
    void TearDown() override
    {
        busy.reset();
        g_bReading = 0;
    }

    test::PulseServer server;
    test::RecordingClient client;
    std::unique_ptr<test::BusyMachine> busy;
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
    if (server.Rate() == test::GraphRate::Clips) {
        EXPECT_GE(test::FindSamples(recording, ClipsEndToEnd(order, order.size())), 0)
            << "the reading of " << made.text
            << " is not its clips end to end:" << test::DescribeJoins(recording, EachClip(order));
    } else {
        EXPECT_TRUE(HeardEndToEnd(test::HearClips(recording, EachClip(order)), EachClip(order), order.size()))
            << "the reading of " << made.text;
    }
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
    std::size_t end = 0; // interleaved sample after the last clip heard
    if (server.Rate() == test::GraphRate::Clips) {
        for (std::size_t count = 1; count <= order.size(); ++count) {
            if (test::FindSamples(recording, ClipsEndToEnd(order, count)) >= 0)
                heard = count;
        }
        ASSERT_GE(heard, 2u) << test::DescribeJoins(recording, EachClip(order));
        const long at = test::FindSamples(recording, ClipsEndToEnd(order, heard));
        end = static_cast<std::size_t>(at) + ClipsEndToEnd(order, heard).size();
    } else {
        const auto clips = EachClip(order);
        const auto found = test::HearClips(recording, clips);
        while (heard < found.size() && HeardEndToEnd(found, clips, heard + 1))
            ++heard;
        ASSERT_GE(heard, 2u) << test::DescribeHeard(found, clips);
        // The resampler rings on for a few frames after the last sound.
        end = 2 * static_cast<std::size_t>(found[heard - 1].start + static_cast<long>(clips[heard - 1].size() / 2))
            + 2 * 441;
    }
    EXPECT_LT(heard, order.size());
    const auto rest = std::vector<std::int16_t>(recording.begin() + static_cast<long>(end), recording.end());
    const int quiet = server.Rate() == test::GraphRate::Clips ? 0 : 30;
    EXPECT_TRUE(std::all_of(rest.begin(), rest.end(), [quiet](std::int16_t s) { return std::abs(s) <= quiet; }))
        << "something was played after clip " << heard;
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

// A device that is late, on the PulseAudio daemon, whose sink can be held
// suspended while its monitor records. PipeWire wakes a suspended sink as
// soon as anything wants it, and a graph held with SIGSTOP catches up its
// missed cycles in a burst when let go, which no device does: it offers no
// faithful late device.
class DaemonTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.Start()) << "cannot start PulseAudio"; }
    void TearDown() override { g_bReading = 0; }

    test::PulseServer server { test::ServerKind::PulseAudio };
    test::RecordingClient client;
};

// A sink that takes two seconds to wake delays the reading, and then plays
// it whole; it is not taken for a dead one.
TEST_F(DaemonTest, ASinkThatWakesLateStillPlaysTheWholeReading)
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

// A sink held for 300 ms mid-reading delays it; the reading goes on whole,
// the stop window is back to its usual size within one clip, and a stop
// after it is exact.
TEST_F(DaemonTest, AStallWidensTheStopWindowForOneClipAtMost)
{
    const MadeProblem made = GenerateProblem(DigitCount::Of<4>(), 1'760'000'400);
    const auto order = ReadingOrder(made.problem);
    const std::size_t stallDuring = 3, stopAfter = 8;
    test::MonitorRecorder recorder(server);
    ASSERT_TRUE(recorder.Start());
    PulseOutput output;
    ASSERT_TRUE(output.Open());
    std::vector<std::chrono::microseconds> windows;
    std::thread stall;
    for (std::size_t i = 0; i < stopAfter; ++i) {
        ASSERT_TRUE(output.Write(FindClip(order[i].clip)->pcm));
        if (i == stallDuring)
            stall = std::thread([this] {
                std::this_thread::sleep_for(100ms);
                server.HoldSink(true);
                std::this_thread::sleep_for(300ms);
                server.HoldSink(false);
            });
        ASSERT_TRUE(output.WaitForNextClip(kReactionTime));
        windows.push_back(output.LastStopWindow());
    }
    // The stop: nothing more is queued, and the playing clip is heard out.
    ASSERT_TRUE(output.Drain());
    stall.join();
    const auto recording = recorder.Stop();
    const auto usual = output.Model().BlockDuration() + 25ms + 10ms;
    for (std::size_t i = stallDuring + 2; i < windows.size(); ++i)
        EXPECT_LE(windows[i], usual) << "at the join after clip " << i;
    // The monitor of a suspended sink loses the first block after it wakes;
    // from the clip after that, everything is there, whole, with nothing
    // after the last.
    std::vector<std::int16_t> after;
    for (std::size_t i = stallDuring + 1; i < stopAfter; ++i) {
        const auto clip = FindClip(order[i].clip);
        const auto samples = test::Samples(clip->pcm.data(), clip->pcm.size());
        after.insert(after.end(), samples.begin(), samples.end());
    }
    const long at = test::FindSamples(recording, after);
    ASSERT_GE(at, 0) << test::DescribeJoins(recording, EachClip(order));
    EXPECT_TRUE(std::all_of(recording.begin() + at + static_cast<long>(after.size()), recording.end(),
        [](std::int16_t s) { return s == 0; }))
        << "something was heard after the stop";
}

// PipeWire's stock 48 kHz graph, its quantum raised to 8192 frames while a
// long clip plays (a Bluetooth headset connecting): every clip is heard
// whole and on time, and the stop window follows the block.
TEST(PipeWireTest, AQuantumRaisedMidReadingLeavesNoHole)
{
    test::PulseServer server(test::ServerKind::PipeWire, test::GraphRate::Stock);
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(server.ForceQuantum(1024));
    const MadeProblem made = GenerateProblem(DigitCount::Of<4>(), 1'760'000'500);
    const auto order = ReadingOrder(made.problem);
    test::MonitorRecorder recorder(server);
    ASSERT_TRUE(recorder.Start());
    PulseOutput output;
    ASSERT_TRUE(output.Open());
    std::vector<std::chrono::microseconds> windows, blocks;
    for (std::size_t i = 0; i < order.size(); ++i) {
        ASSERT_TRUE(output.Write(FindClip(order[i].clip)->pcm));
        // Right after a clip is queued, most of the one before is still to
        // be heard: the change comes mid-clip.
        if (i == 1) {
            ASSERT_TRUE(server.ForceQuantum(8192));
        }
        ASSERT_TRUE(output.WaitForNextClip(kReactionTime));
        windows.push_back(output.LastStopWindow());
        blocks.push_back(output.Model().BlockDuration());
    }
    ASSERT_TRUE(output.Drain());
    const auto recording = recorder.Stop();
    const auto clips = EachClip(order);
    EXPECT_TRUE(HeardEndToEnd(test::HearClips(recording, clips), clips, clips.size()));
    // Two joins after the change the block is known again.
    for (std::size_t i = 4; i < windows.size(); ++i) {
        const auto block = 8192 * 1'000'000us / 48000;
        EXPECT_NEAR(static_cast<double>(blocks[i].count()), static_cast<double>(block.count()), 1000) << "join " << i;
        EXPECT_LE(windows[i], block + 25ms + 1ms) << "join " << i;
    }
}

// What a reading lost, as heard through a resampling graph, in frames: the
// 10 ms stretches heard at under a quarter of their power, and how much
// later the last clip began than the clips before it last. Measured from
// the ends, the second does not depend on how clips are told apart where
// the sound was damaged.
struct Losses {
    long lost = 0;
    bool complete = true;
};

Losses LossesIn(const std::vector<std::int16_t>& recording, const std::vector<std::vector<std::int16_t>>& clips)
{
    Losses losses;
    const auto heard = test::HearClips(recording, clips);
    losses.complete = heard.size() == clips.size() && heard.front().start >= 0 && heard.back().start >= 0;
    if (!losses.complete)
        return losses;
    long length = 0;
    for (std::size_t i = 0; i < heard.size(); ++i) {
        losses.lost += 441L * heard[i].holes;
        if (i + 1 < heard.size())
            length += static_cast<long>(clips[i].size() / 2);
    }
    losses.lost += std::max(0L, heard.back().start - heard.front().start - length);
    return losses;
}

// PipeWire's quantum lowered from 8192 to 1024 frames while a reading plays
// on the stock 48 kHz graph: what the server itself loses at such a change
// is what paplay of the same clips, one file with a deep buffer, loses in
// the same run. The reading loses no more but for one block of the new size:
// the server's first read at the new size comes before the old block has
// played, and a reading that keeps at most a block and its reaction time
// queued can be that much short when the change falls just before a join.
constexpr std::chrono::milliseconds kLowerAfter { 3000 };

TEST(PipeWireTest, AQuantumLoweredMidReadingLosesNoMoreThanAPlainPlayer)
{
    test::PulseServer server(test::ServerKind::PipeWire, test::GraphRate::Stock);
    ASSERT_TRUE(server.Start());
    const MadeProblem made = GenerateProblem(DigitCount::Of<4>(), 1'760'000'600);
    const auto order = ReadingOrder(made.problem);
    const auto clips = EachClip(order);

    // The reading.
    ASSERT_TRUE(server.ForceQuantum(8192));
    Losses reading;
    {
        test::MonitorRecorder recorder(server);
        ASSERT_TRUE(recorder.Start());
        PulseOutput output;
        ASSERT_TRUE(output.Open());
        std::thread lower([&server] {
            std::this_thread::sleep_for(kLowerAfter);
            server.ForceQuantum(1024);
        });
        bool played = true;
        for (const ReadingStep& step : order)
            played = played && output.Write(FindClip(step.clip)->pcm) && output.WaitForNextClip(kReactionTime);
        played = played && output.Drain();
        lower.join();
        ASSERT_TRUE(played);
        reading = LossesIn(recorder.Stop(), clips);
    }

    // The same clips as one file, played by paplay.
    ASSERT_TRUE(server.ForceQuantum(8192));
    Losses plain;
    {
        std::vector<std::int16_t> all;
        for (const auto& clip : clips)
            all.insert(all.end(), clip.begin(), clip.end());
        const std::string file = server.Dir() + "/reading.wav";
        const auto wave = test::MakeWaveFile(all);
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(wave.data()), static_cast<std::streamsize>(wave.size()));
        test::MonitorRecorder recorder(server);
        ASSERT_TRUE(recorder.Start());
        std::thread lower([&server] {
            std::this_thread::sleep_for(kLowerAfter);
            server.ForceQuantum(1024);
        });
        EXPECT_EQ(test::RunCommand({ "paplay", file }), 0);
        lower.join();
        plain = LossesIn(recorder.Stop(), clips);
    }
    std::printf("lowered mid-reading: Kazune lost %.1f ms, paplay %.1f ms\n", static_cast<double>(reading.lost) / 44.1,
        static_cast<double>(plain.lost) / 44.1);
    ASSERT_TRUE(plain.complete) << "paplay's playing was not found in the recording";
    ASSERT_TRUE(reading.complete) << "the reading was not found in the recording";
    const long newBlock = 1024L * 44100 / 48000;
    EXPECT_LE(reading.lost, plain.lost + newBlock + 441);
}

// A graph that stops after it has taken the last clip, before it confirms
// the drain (a device suspended or unplugged during the last block): the
// drain ends within the no-progress limit, as sound lost, said once.
TEST(PipeWireTest, ADrainOnAGraphStoppedAfterItsLastBlockEndsAsSoundLost)
{
    test::PulseServer server(test::ServerKind::PipeWire);
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(server.ForceQuantum(8192));
    testing::internal::CaptureStderr();
    PulseOutput output;
    ASSERT_TRUE(output.Open());
    ASSERT_TRUE(output.Write(FindClip(CLIP_CLOSING)->pcm));
    ASSERT_TRUE(output.WaitForNextClip(kReactionTime));
    // The clip's last block is taken within one block of this.
    std::this_thread::sleep_for(250ms);
    ASSERT_TRUE(server.HoldSink(true));
    const auto start = Clock::now();
    EXPECT_FALSE(output.Drain());
    const auto took = Clock::now() - start;
    server.HoldSink(false);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_GE(took, PulseOutput::kNoProgressTimeout - 500ms);
    EXPECT_LT(took, PulseOutput::kNoProgressTimeout + 1s);
    EXPECT_EQ(
        said, "kazune: the sound device takes no audio (nothing played for 5 s); the drill goes on without sound\n");
}

INSTANTIATE_TEST_SUITE_P(Servers, ReaderPulseTest,
    testing::Values(ServerSetup { test::ServerKind::PulseAudio, 0, "PulseAudio" },
        ServerSetup { test::ServerKind::PipeWire, 0, "PipeWire" },
        ServerSetup { test::ServerKind::PipeWire, 0, "PipeWireStock48kHz", test::GraphRate::Stock },
        ServerSetup { test::ServerKind::PipeWire, 1024, "PipeWireQuantum1024" },
        ServerSetup { test::ServerKind::PipeWire, 8192, "PipeWireQuantum8192" }),
    [](const testing::TestParamInfo<ServerSetup>& setup) { return std::string(setup.param.name); });

// The same with a build beside the reading, as on a pupil's computer that is
// installing an update: compilers on every core and writes flushed to disk,
// a load of about four on two cores.
INSTANTIATE_TEST_SUITE_P(ServersOnABusyMachine, ReaderPulseTest,
    testing::Values(ServerSetup { test::ServerKind::PulseAudio, 0, "PulseAudio", test::GraphRate::Clips, true },
        ServerSetup { test::ServerKind::PipeWire, 0, "PipeWire", test::GraphRate::Clips, true },
        ServerSetup { test::ServerKind::PipeWire, 1024, "PipeWireQuantum1024", test::GraphRate::Clips, true }),
    [](const testing::TestParamInfo<ServerSetup>& setup) { return std::string(setup.param.name); });

} // namespace
} // namespace kazune
