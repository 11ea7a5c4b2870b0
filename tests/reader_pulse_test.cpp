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

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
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
// nothing between them and nothing lost. A plain player of the same clips
// plays into a sink of its own at the same time, in real time as the reader
// is, keeping less queued than the reader ever does (which keeps the next
// clip, 226 ms or more, queued whole): where the machine or the server
// cannot keep even that stream whole, the recording cannot tell the
// reader's faults from theirs, and the reading is heard again, up to three
// times in all.
constexpr std::chrono::milliseconds kPlainLatency { 100 };

TEST_P(ReaderPulseTest, ARecordedReadingIsItsOrderWithNoGaps)
{
    const MadeProblem made = GenerateProblem(DigitCount::Of<2>(), 1'760'000'000);
    const auto order = ReadingOrder(made.problem);
    const auto clips = EachClip(order);
    const auto endToEnd = [&](const std::vector<std::int16_t>& recording) -> testing::AssertionResult {
        if (server.Rate() == test::GraphRate::Stock) {
            const auto heard = HeardEndToEnd(test::HearClips(recording, clips), clips, clips.size());
            return heard ? heard : testing::AssertionFailure() << " " << heard.message();
        }
        if (test::FindSamples(recording, ClipsEndToEnd(order, order.size())) >= 0)
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << test::DescribeJoins(recording, clips);
    };
    ASSERT_TRUE(server.AddNullSink("plain"));
    const std::string plainFile = server.Dir() + "/plain.raw";
    {
        const auto all = ClipsEndToEnd(order, order.size());
        std::ofstream(plainFile, std::ios::binary)
            .write(reinterpret_cast<const char*>(all.data()), static_cast<std::streamsize>(all.size() * 2));
    }
    std::string lostByBoth;
    for (std::uint64_t reading = 1; reading <= 3; ++reading) {
        test::RecordingClient heard;
        test::MonitorRecorder recorder(server);
        test::MonitorRecorder plainRecorder(server, "plain");
        ASSERT_TRUE(recorder.Start());
        ASSERT_TRUE(plainRecorder.Start());
        g_bReading = 1;
        test::PlainPlayer plain(plainFile, "plain", kPlainLatency);
        {
            ReaderThread reader(reading, made.problem, heard, MakePulseOutput);
            EXPECT_TRUE(heard.WaitForEnd(reading, 60s));
        }
        ASSERT_TRUE(plain.Wait());
        const auto whole = endToEnd(recorder.Stop());
        const auto plainWhole = endToEnd(plainRecorder.Stop());
        EXPECT_EQ(heard.Events(), (std::vector<Event> { { Event::Finished, reading }, { Event::Ended, reading } }));
        EXPECT_EQ(heard.Sound(), std::vector<bool> { true });
        if (whole)
            return;
        ASSERT_FALSE(plainWhole) << "the reading of " << made.text << " is not its clips end to end, "
                                 << "while a plain player of them was heard whole:" << whole.message();
        lostByBoth += "\n  reading " + std::to_string(reading) + ":" + whole.message()
            + "\n  plain player:" + plainWhole.message();
    }
    GTEST_SKIP() << "in each of three readings of " << made.text
                 << " a plain player beside it lost sound too: this machine cannot play even that stream "
                    "whole, and the recording cannot judge the reader"
                 << lostByBoth;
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
// PipeWire takes a clip's short remainder only once the drain is asked for,
// in the next cycle, and confirms the drain two cycles after that: the graph
// is stopped one cycle after the remainder's read, as the server's model
// predicts it, and the server's own read index then shows whether everything
// had been taken before the stop.
TEST(PipeWireTest, ADrainOnAGraphStoppedAfterItsLastBlockEndsAsSoundLost)
{
    test::PulseServer server(test::ServerKind::PipeWire);
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(server.ForceQuantum(8192));
    testing::internal::CaptureStderr();
    PulseOutput output;
    output.Model().Trace(true);
    ASSERT_TRUE(output.Open());
    // Long enough for the model to learn the block before the last read.
    const std::span<const std::byte> pcm = FindClip(CLIP_OPENING)->pcm;
    ASSERT_TRUE(output.Write(pcm));
    ASSERT_TRUE(output.WaitForNextClip(kReactionTime));
    ASSERT_GT(output.Model().BlockDuration().count(), 0);
    const auto holdAt = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        output.Model().NextClipDue(std::chrono::microseconds(0)) + output.Model().BlockDuration()));
    // The graph is stopped at `holdAt`; a drain still waiting long after the
    // limit is ended here, so that a drain with no end fails the test.
    std::mutex mutex;
    std::condition_variable changed;
    bool drainEnded = false, endedByTest = false;
    std::thread holder([&] {
        std::this_thread::sleep_until(holdAt);
        server.HoldSink(true);
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, PulseOutput::kNoProgressTimeout + 3s, [&] { return drainEnded; })) {
            endedByTest = true;
            output.Abort();
        }
    });
    const auto start = Clock::now();
    const bool drained = output.Drain();
    const auto took = Clock::now() - start;
    {
        std::lock_guard lock(mutex);
        drainEnded = true;
    }
    changed.notify_all();
    holder.join();
    server.HoldSink(false);
    const std::string said = testing::internal::GetCapturedStderr();

    // The case was reached: the server had read everything before its graph
    // stopped, and had not confirmed the drain.
    const auto holdTime = std::chrono::duration_cast<std::chrono::microseconds>(holdAt.time_since_epoch());
    const auto& looks = output.Model().Looks();
    ASSERT_TRUE(std::any_of(looks.begin(), looks.end(), [&](const ServerModel::Look& look) {
        return look.at <= holdTime && look.readIndex >= static_cast<std::int64_t>(pcm.size());
    })) << "the graph stopped before the server had read the whole clip";
    EXPECT_FALSE(endedByTest) << "the drain had no end: ended by the test after " << took / 1ms << " ms";
    EXPECT_FALSE(drained) << "the drain was confirmed before the graph stopped";
    EXPECT_GE(took, PulseOutput::kNoProgressTimeout - 500ms);
    EXPECT_LT(took, PulseOutput::kNoProgressTimeout + 1s);
    EXPECT_EQ(
        said, "kazune: the sound device takes no audio (nothing played for 5 s); the drill goes on without sound\n");
}

// Where the recording stood at each moment, from when it grew. Each time it
// grows to F frames at t, the graph cycle that played frame F - 1 had begun
// by t, and that cycle began at most one cycle's frames before F: the frame
// heard at t was at least F less a cycle, and at any other time that much
// more or less as the time between, since the null sink's graph keeps time
// with the system clock. The tightest of these bounds over every growth is
// late by the least delay with which a cycle's end reached the recorder. It
// gets its samples in fragments of 60 ms (2646 frames), and a cycle of 8192
// frames ends within 254 frames (5.8 ms) of a fragment's end at least once
// in every eleven cycles; with the recorder's own delay and the 1 ms between
// looks at its file, the bound is late by 10 ms at most.
class RecordingTimeline {
public:
    RecordingTimeline(const test::MonitorRecorder& recorder, long cycleFrames)
        : m_cycleFrames(cycleFrames)
        , m_watcher([this, &recorder] { Watch(recorder); })
    {
    }
    ~RecordingTimeline() { Stop(); }

    void Stop()
    {
        m_stop = true;
        if (m_watcher.joinable())
            m_watcher.join();
    }
    // The frame being heard at `at`, at the least (after Stop).
    double FrameAt(Clock::time_point at) const
    {
        double frame = -1e18;
        for (const auto& [grewAt, frames] : m_growth)
            frame = std::max(frame, static_cast<double>(frames - m_cycleFrames) + Seconds(at - grewAt) * 44100);
        return frame;
    }

private:
    static double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
    void Watch(const test::MonitorRecorder& recorder)
    {
        long last = 0;
        while (!m_stop) {
            const auto frames = static_cast<long>(recorder.SamplesSoFar() / 2);
            const auto now = Clock::now();
            if (frames != last)
                m_growth.emplace_back(now, frames);
            last = frames;
            std::this_thread::sleep_for(1ms);
        }
    }

    long m_cycleFrames;
    std::atomic<bool> m_stop { false };
    std::vector<std::pair<Clock::time_point, long>> m_growth;
    std::thread m_watcher;
};

// PipeWire at blocks of 8192 frames (186 ms, as long as a Bluetooth
// headset's buffer), the stop window as heard. At each join, what the
// recording holds after the moment the next clip was due is what a stop
// there leaves to be heard; the reading then stops at a join, and nothing is
// heard after that clip. The server takes the stream in whole blocks from its
// first frame, and the next clip is due 20 ms before the block that holds the
// join is taken (the read that would find the stream short without it), and
// not much sooner: so from the moment it is due, the join's block begins to
// be heard within 25 ms and the one graph cycle by which PipeWire plays a
// block after it takes it (a cycle it does not count in the sink latency it
// reports), and all that is heard of the clip is that and the clip's part of
// the block. Each moment is placed on the recording by the recorder's own
// timeline (RecordingTimeline, late by 10 ms at most).
TEST(PipeWireTest, AStopAtBlocksOf8192FramesLeavesTheClipsLastBlockAnd25MsToHear)
{
    constexpr long kCycle = 8192;
    const auto cycle = kCycle * 1'000'000us / 44100;
    test::PulseServer server(test::ServerKind::PipeWire);
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(server.ForceQuantum(kCycle));
    const MadeProblem made = GenerateProblem(DigitCount::Of<4>(), 1'760'000'700);
    const auto order = ReadingOrder(made.problem);
    const std::size_t stopAfter = 14;
    test::MonitorRecorder recorder(server);
    ASSERT_TRUE(recorder.Start());
    RecordingTimeline timeline(recorder, kCycle);
    PulseOutput output;
    output.Model().Trace(true);
    ASSERT_TRUE(output.Open());
    std::vector<Clock::time_point> due;
    std::vector<std::chrono::microseconds> modelWindows;
    for (std::size_t i = 0; i < stopAfter; ++i) {
        ASSERT_TRUE(output.Write(FindClip(order[i].clip)->pcm));
        ASSERT_TRUE(output.WaitForNextClip(kReactionTime));
        due.push_back(Clock::now());
        modelWindows.push_back(output.LastStopWindow());
    }
    // The stop: the clip after is never queued.
    ASSERT_TRUE(output.Drain());
    std::this_thread::sleep_for(2 * cycle);
    timeline.Stop();
    const auto recording = recorder.Stop();

    // Whole blocks, as the server reported its reads.
    for (const ServerModel::Look& look : output.Model().Looks())
        ASSERT_EQ(look.readIndex % (kCycle * 4), 0) << "a read of part of a block";
    const auto clips = EachClip(order);
    const auto heard = ClipsEndToEnd(order, stopAfter);
    const long at = test::FindSamples(recording, heard);
    ASSERT_GE(at, 0) << test::DescribeJoins(recording, clips);
    EXPECT_TRUE(std::all_of(recording.begin() + at + static_cast<long>(heard.size()), recording.end(),
        [](std::int16_t s) { return s == 0; }))
        << "something was heard after the stop";
    const long first = at / 2; // the stream's first frame in the recording
    const auto ms = [](double frames) { return frames / 44.1; };
    long end = first;
    double most = 0;
    std::vector<double> blockHeard;
    for (std::size_t i = 0; i < stopAfter; ++i) {
        end += static_cast<long>(clips[i].size() / 2);
        const double now = timeline.FrameAt(due[i]);
        const long block = first + (end - first) / kCycle * kCycle; // the block that holds the join
        std::printf("join %zu: heard %.1f ms after the next clip was due, the join's block from %.1f ms;"
                    " %.1f ms as the model told it\n",
            i, ms(static_cast<double>(end) - now), ms(static_cast<double>(block) - now),
            static_cast<double>(modelWindows[i].count()) / 1000);
        // From the third join on: the block is learned from the server's
        // second read.
        if (i < 2)
            continue;
        most = std::max(most, ms(static_cast<double>(end) - now));
        blockHeard.push_back(ms(static_cast<double>(block) - now));
    }
    std::printf("stop window heard at 8192 frames: at most %.1f ms\n", most);
    // A busy machine can hold the reader or the recorder back at a join or
    // two: the median join.
    std::nth_element(
        blockHeard.begin(), blockHeard.begin() + static_cast<long>(blockHeard.size() / 2), blockHeard.end());
    EXPECT_LE(blockHeard[blockHeard.size() / 2], static_cast<double>((cycle + 25ms + 10ms).count()) / 1000)
        << "the next clip was queued too soon: the join's block was heard that long after it was due, at the median "
           "join";
}

INSTANTIATE_TEST_SUITE_P(Servers, ReaderPulseTest,
    testing::Values(ServerSetup { test::ServerKind::PulseAudio, 0, "PulseAudio" },
        ServerSetup { test::ServerKind::PipeWire, 0, "PipeWire" },
        ServerSetup { test::ServerKind::PipeWire, 0, "PipeWireStock48kHz", test::GraphRate::Stock },
        // Another program that asks for a short latency lowers the whole graph.
        ServerSetup { test::ServerKind::PipeWire, 512, "PipeWireQuantum512" },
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
