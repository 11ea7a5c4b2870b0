// The reader on a fake output with a virtual clock, on a thread of its own
// and, as in a browser, on an event loop with no thread: the same rules, the
// same tests.
#include "reader.h"
#include "reading_order.h"

#include "support/event_loop.h"
#include "support/fake_output.h"
#include "support/recording_client.h"

#include <gtest/gtest.h>

namespace kazune {
namespace {

using namespace std::chrono_literals;
using test::FakeLog;
using test::FakeOutput;
using test::RecordingClient;
using Event = RecordingClient::Event;

Problem ThreeDigitProblem()
{
    // 305, 120, 999, 401
    Problem problem;
    problem.count = DigitCount::Of<3>();
    problem.table = { { { 0, 3, 0, 5 }, { 0, 1, 2, 0 }, { 0, 9, 9, 9 }, { 0, 4, 0, 1 } } };
    return problem;
}

std::vector<ClipId> Clips(const Problem& problem)
{
    std::vector<ClipId> clips;
    for (const auto& step : ReadingOrder(problem))
        clips.push_back(step.clip);
    return clips;
}

enum class ReaderKind { Thread, Task };

void PrintTo(ReaderKind kind, std::ostream* out)
{
    *out << (kind == ReaderKind::Thread ? "a thread of its own" : "a task on an event loop");
}

class ReaderTest : public testing::TestWithParam<ReaderKind> {
protected:
    void SetUp() override { g_bReading = 1; }
    void TearDown() override { g_bReading = 0; }

    // Starts reader `reading` of `problem` with a fake output: on a thread,
    // or as a task whose waits end as the loop runs.
    std::unique_ptr<Reader> Start(
        const Problem& problem, RecordingClient& to, FakeOutput::Options options = {}, std::uint64_t reading = 1)
    {
        if (GetParam() == ReaderKind::Thread)
            return ReaderThread::Start(
                reading, problem, to, [this, options] { return std::make_unique<FakeOutput>(log, options); });
        return ReaderTask::Start(reading, problem, to, [this, options] {
            return std::make_unique<test::LoopedOutput>(std::make_unique<FakeOutput>(log, options), loop);
        });
    }

    // Lets a reader run to its end and reports whether it ended.
    bool Finish(Reader& reader, RecordingClient& to)
    {
        loop.RunUntilIdle();
        const bool ended = to.WaitForEnd(reader.Reading(), 10s);
        reader.Join();
        return ended;
    }

    // Reads `problem` and waits for the reader.
    void Read(const Problem& problem, FakeOutput::Options options = {}, std::uint64_t reading = 1)
    {
        const auto reader = Start(problem, client, std::move(options), reading);
        ASSERT_TRUE(Finish(*reader, client)) << "the reader never ended";
    }

    std::shared_ptr<FakeLog> log = std::make_shared<FakeLog>();
    test::EventLoop loop;
    RecordingClient client;
};

INSTANTIATE_TEST_SUITE_P(Kinds, ReaderTest, testing::Values(ReaderKind::Thread, ReaderKind::Task),
    [](const testing::TestParamInfo<ReaderKind>& kind) {
        return kind.param == ReaderKind::Thread ? "Thread" : "Task";
    });

TEST_P(ReaderTest, ReadsTheWholeOrderBackToBackThenReportsTheEnd)
{
    const Problem problem = ThreeDigitProblem();
    Read(problem, {}, 7);
    EXPECT_EQ(log->written, Clips(problem));
    for (auto gap : log->gaps)
        EXPECT_EQ(gap.count(), 0);
    // Each clip was queued while the one before it still had the stop window
    // left to play.
    EXPECT_EQ(log->stopPoints, static_cast<int>(Clips(problem).size()));
    EXPECT_EQ(log->drains, 1);
    EXPECT_EQ(client.Events(), (std::vector<Event> { { Event::Finished, 7 }, { Event::Ended, 7 } }));
    // The flag is the dialog's to clear, with the end-of-reading update.
    EXPECT_EQ(g_bReading.load(), 1);
}

// A stop seen at any stop point but the last queues nothing more, lets the
// playing clip finish, and leaves the stopped state to the dialog.
TEST_P(ReaderTest, StopSeenAtEachStopPointQueuesNothingMore)
{
    const Problem problem = ThreeDigitProblem();
    const auto clips = Clips(problem);
    for (std::size_t stopAfter = 1; stopAfter < clips.size(); ++stopAfter) {
        SCOPED_TRACE(testing::Message() << "stop after clip " << stopAfter);
        log = std::make_shared<FakeLog>();
        RecordingClient stopped;
        g_bReading = 1;
        FakeOutput::Options options;
        options.onStopPoint = [stopAfter](int written) {
            if (static_cast<std::size_t>(written) == stopAfter)
                g_bReading = 0;
        };
        ASSERT_TRUE(Finish(*Start(problem, stopped, options), stopped));
        EXPECT_EQ(log->written, std::vector<ClipId>(clips.begin(), clips.begin() + static_cast<long>(stopAfter)));
        EXPECT_EQ(log->drains, 1) << "the playing clip is heard to its end";
        EXPECT_EQ(stopped.Events(), (std::vector<Event> { { Event::Ended, 1 } }));
        EXPECT_EQ(g_bReading.load(), 0);
    }
}

// A stop that comes too late for the output to end the reading at a stop
// point (the clip queued ahead may be under way) is taken at the next one: the
// clip after is heard whole, never cut.
TEST_P(ReaderTest, StopTooLateForTheOutputIsTakenAtTheNextStopPoint)
{
    const Problem problem = ThreeDigitProblem();
    const auto clips = Clips(problem);
    FakeOutput::Options options;
    options.onStopPoint = [](int written) {
        if (written == 2)
            g_bReading = 0;
    };
    options.canStopAfter = [](int written) { return written != 2; };
    RecordingClient stopped;
    ASSERT_TRUE(Finish(*Start(problem, stopped, options), stopped));
    EXPECT_EQ(log->written, std::vector<ClipId>(clips.begin(), clips.begin() + 3));
    EXPECT_EQ(log->drains, 1);
    EXPECT_EQ(stopped.Events(), (std::vector<Event> { { Event::Ended, 1 } }));
}

TEST_P(ReaderTest, StopDuringTheClosingClipStillEndsTheReading)
{
    const Problem problem = ThreeDigitProblem();
    const auto clips = Clips(problem);
    FakeOutput::Options options;
    options.onStopPoint = [&clips](int written) {
        if (static_cast<std::size_t>(written) == clips.size())
            g_bReading = 0;
    };
    Read(problem, options);
    EXPECT_EQ(log->written, clips);
    EXPECT_EQ(client.Events(), (std::vector<Event> { { Event::Finished, 1 }, { Event::Ended, 1 } }));
}

// When the sound fails the reading ends there, says so, and still ends with
// the end-of-reading update, so that it can be heard again.
TEST_P(ReaderTest, AFailedOutputEndsTheReadingWithTheUpdate)
{
    const Problem problem = ThreeDigitProblem();
    for (int failAfter : { -2, 0, 1, 5 }) {
        SCOPED_TRACE(testing::Message() << "fail after " << failAfter << " writes");
        log = std::make_shared<FakeLog>();
        RecordingClient failed;
        FakeOutput::Options options;
        options.openFails = failAfter == -2;
        options.failAfterWrites = failAfter;
        ASSERT_TRUE(Finish(*Start(problem, failed, options, 3), failed));
        EXPECT_EQ(log->written.size(), static_cast<std::size_t>(std::max(failAfter, 0)));
        EXPECT_EQ(failed.Events(), (std::vector<Event> { { Event::Finished, 3 }, { Event::Ended, 3 } }));
        // Sound counts as heard only once the output has taken audio: an
        // open stream that failed before that never played.
        const std::vector<bool> sound
            = failAfter <= 0 ? std::vector<bool> { false } : std::vector<bool> { true, false };
        EXPECT_EQ(failed.Sound(), sound);
    }
}

// A stop whose last clip cannot be heard out (the drain fails) is still a
// stop, and the sound is told lost; so is a reading whose final drain fails.
TEST_P(ReaderTest, AFailedDrainTellsTheSoundLost)
{
    const Problem problem = ThreeDigitProblem();
    for (const bool stop : { true, false }) {
        SCOPED_TRACE(stop ? "stopped" : "read to the end");
        log = std::make_shared<FakeLog>();
        RecordingClient drained;
        g_bReading = 1;
        FakeOutput::Options options;
        options.drainFails = true;
        if (stop)
            options.onStopPoint = [](int written) {
                if (written == 2)
                    g_bReading = 0;
            };
        ASSERT_TRUE(Finish(*Start(problem, drained, options), drained));
        EXPECT_EQ(drained.Sound(), (std::vector<bool> { true, false }));
        const auto events = stop ? std::vector<Event> { { Event::Ended, 1 } }
                                 : std::vector<Event> { { Event::Finished, 1 }, { Event::Ended, 1 } };
        EXPECT_EQ(drained.Events(), events);
    }
}

// A reader cut off mid-clip ends at once with no end-of-reading update.
TEST_P(ReaderTest, CutOffEndsTheReaderWithoutAnUpdate)
{
    const Problem problem = ThreeDigitProblem();
    Reader* self = nullptr;
    std::atomic<bool> started { false };
    FakeOutput::Options options;
    options.onStopPoint = [&](int written) {
        if (written == 3) {
            while (!started) { }
            self->CutOff();
        }
    };
    const auto reader = Start(problem, client, options);
    self = reader.get();
    started = true;
    ASSERT_TRUE(Finish(*reader, client));
    EXPECT_TRUE(log->aborted);
    EXPECT_EQ(log->written.size(), 3u);
    EXPECT_EQ(client.Events(), (std::vector<Event> { { Event::Ended, 1 } }));
}

// On an event loop a stop is taken as it is pressed, while the reading waits
// for the next clip at a stop point, if the output can still stop there: the
// due time, and a wake-up that comes late for it, no longer matter. Where the
// output cannot, the stop is taken at the next stop point, once the clip
// that then plays is queued.
TEST(ReaderTaskTest, StopPressedEndsTheReadingAtOnceWhereTheOutputCan)
{
    struct Case {
        const char* name;
        int refusedAfter; // written clips after which the output cannot stop
        std::size_t heard; // clips written when the reading ended
        int dueTimes; // waits for the next clip that ran
    };
    const Case cases[] = {
        { "at the press", -1, 1, 0 },
        { "too late at the press: as the next clip is queued", 1, 2, 1 },
    };
    const Problem problem = ThreeDigitProblem();
    const auto clips = Clips(problem);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_bReading = 1;
        const auto log = std::make_shared<FakeLog>();
        test::EventLoop loop;
        RecordingClient client;
        FakeOutput::Options options;
        options.canStopAfter = [refused = c.refusedAfter](int written) { return written != refused; };
        const auto reader = ReaderTask::Start(1, problem, client,
            [&] { return std::make_unique<test::LoopedOutput>(std::make_unique<FakeOutput>(log, options), loop); });
        // The opening is written, and its wait for the next clip under way.
        ASSERT_EQ(log->written.size(), 1U);
        g_bReading = 0;
        reader->StopPressed();
        loop.RunUntilIdle();
        EXPECT_TRUE(client.WaitForEnd(1, 1s));
        EXPECT_EQ(log->written, std::vector<ClipId>(clips.begin(), clips.begin() + static_cast<long>(c.heard)));
        EXPECT_EQ(log->stopPoints, c.dueTimes);
        EXPECT_EQ(log->drains, 1) << "the playing clip is heard to its end";
        EXPECT_EQ(client.Events(), (std::vector<Event> { { Event::Ended, 1 } }));
    }
    g_bReading = 0;
}

// A task waits on the loop, not on its caller: each clip is queued from the
// loop, and a cut off from outside ends it before CutOff returns, with
// nothing more played, as a page going away needs.
TEST(ReaderTaskTest, RunsFromTheLoopAndEndsAtOnceWhenCutOff)
{
    g_bReading = 1;
    auto log = std::make_shared<FakeLog>();
    test::EventLoop loop;
    RecordingClient client;
    const auto reader = ReaderTask::Start(1, ThreeDigitProblem(), client, [&] {
        return std::make_unique<test::LoopedOutput>(std::make_unique<FakeOutput>(log, FakeOutput::Options {}), loop);
    });
    EXPECT_EQ(log->written.size(), 1u) << "the first clip is queued at the start";
    EXPECT_EQ(ReadersRunning(), 1);
    for (std::size_t turn = 1; turn <= 3; ++turn) {
        ASSERT_TRUE(loop.RunOne());
        EXPECT_EQ(log->written.size(), turn + 1) << "one clip per turn of the loop";
    }
    reader->CutOff();
    EXPECT_EQ(client.Events(), (std::vector<Event> { { Event::Ended, 1 } }));
    EXPECT_EQ(ReadersRunning(), 0);
    EXPECT_TRUE(log->aborted);
    loop.RunUntilIdle();
    EXPECT_EQ(log->written.size(), 4u);
    EXPECT_EQ(client.Events().size(), 1u);
    g_bReading = 0;
}

// The reading follows the count the problem was made with: a one-digit
// reading of the same table would be a different order.
TEST_P(ReaderTest, ReadsTheCountTheProblemWasMadeWith)
{
    const MadeProblem made = GenerateProblem(DigitCount::Of<4>(), 1'750'000'000);
    g_digits = made.problem;
    Read(g_digits);
    EXPECT_EQ(log->written, Clips(made.problem));
    EXPECT_EQ(log->written[1], made.problem.table[0][0] * 1000);
}

TEST_P(ReaderTest, ReadingsOneAfterAnotherNeverOverlap)
{
    for (std::uint64_t reading = 1; reading <= 5; ++reading)
        Read(ThreeDigitProblem(), {}, reading);
    EXPECT_EQ(ReadersRunning(), 0);
    EXPECT_EQ(MostReadersAtOnce(), 1);
}

} // namespace
} // namespace kazune
