// The drill session on a window of the test's own, whose posted work runs
// only when the test says: the ends of readings, stops and presses can be
// put in any order. The readers run on fake outputs held at their stop
// points by a gate.

#include "drill_session.h"
#include "support/event_loop.h"
#include "support/fake_output.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <random>
#include <vector>

namespace kazune {
namespace {

using namespace std::chrono_literals;
using test::FakeLog;
using test::FakeOutput;
using test::ReadingGate;

class TestWindow final : public DrillWindow {
public:
    void Show(const DrillScreen& screen, const DrillScreen& before) override
    {
        EXPECT_EQ(before, shown) << "shown from a screen that was not the one shown";
        EXPECT_NE(before, screen) << "shown again unchanged";
        shown = screen;
    }
    bool StartHasFocus() const override { return startFocus; }
    void Tell(const Notice& notice) override { told.push_back(notice.text); }
    void WakeAfter(std::chrono::milliseconds delay) override { wake = delay; }
    void Post(std::function<void()> work) override
    {
        const std::lock_guard lock(m_mutex);
        m_posted.push_back(std::move(work));
        m_changed.notify_all();
    }

    // Waits until at least `count` pieces of work are posted; ten seconds at
    // most, so that a broken test cannot hang.
    bool WaitForPosted(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 10s, [&] { return m_posted.size() >= count; });
    }
    std::size_t Posted()
    {
        const std::lock_guard lock(m_mutex);
        return m_posted.size();
    }
    // Runs the posted work at `index`, as the window's thread would.
    void RunPosted(std::size_t index = 0)
    {
        std::function<void()> work;
        {
            const std::lock_guard lock(m_mutex);
            ASSERT_LT(index, m_posted.size());
            work = std::move(m_posted[index]);
            m_posted.erase(m_posted.begin() + static_cast<std::ptrdiff_t>(index));
        }
        work();
    }
    void RunAllPosted()
    {
        while (Posted() > 0)
            RunPosted();
    }

    DrillScreen shown = DrillSession::ReadyScreen();
    std::vector<std::string> told;
    std::chrono::milliseconds wake { 0 };
    bool startFocus = true;

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::function<void()>> m_posted;
};

enum class Row { Ready, Reading, Stopping, Answered, Stopped, None };

const char* Name(Row row)
{
    static const char* names[] = { "Ready", "Reading", "Stopping", "Answered", "Stopped", "none of the rows" };
    return names[static_cast<int>(row)];
}

class SessionTest : public testing::Test {
protected:
    SessionTest() { g_bReading = 0; }

    ~SessionTest() override
    {
        gate->Open();
        session.reset();
        EXPECT_LE(MostReadersAtOnce(), 1) << "two readers ran at once";
    }

    std::unique_ptr<DrillSession> MakeSession()
    {
        return std::make_unique<DrillSession>(
            window,
            [this] {
                FakeOutput::Options options;
                options.openFails = openFails;
                options.failAfterWrites = failAfterWrites;
                options.onStopPoint = [gate = gate](int) { gate->Pass(); };
                options.onAbort = [gate = gate] { gate->Open(); };
                options.onClosed = [this] { ++outputsClosed; };
                return std::make_unique<FakeOutput>(log, options);
            },
            [this] { return now; });
    }

    // Lets the reader run to its end and the window take in what it said.
    void FinishReading()
    {
        gate->Open();
        RunUntilNoReader();
        gate = std::make_shared<ReadingGate>();
    }

    // Runs posted work until no reader is left; ten seconds at most.
    void RunUntilNoReader()
    {
        for (int tries = 0; g_pReaderThread && tries < 1000; ++tries) {
            window.WaitForPosted(1);
            window.RunAllPosted();
        }
        EXPECT_EQ(g_pReaderThread, nullptr) << "the reader never ended";
    }

    // The reader waits at its gate, or is done with its output. Every
    // reading makes one output, and the readings are numbered from 1.
    void WaitForReader()
    {
        const auto done = [this] {
            return !g_pReaderThread || gate->Waiting()
                || static_cast<std::uint64_t>(outputsClosed.load()) >= g_pReaderThread->Reading();
        };
        for (int tries = 0; tries < 10'000 && !done(); ++tries)
            std::this_thread::sleep_for(1ms);
    }

    // The reader's thread has ended, every report of its own posted: it
    // closes its output first, and reports after.
    void WaitForReaderEnd()
    {
        for (int tries = 0; tries < 10'000 && ReadersRunning() > 0; ++tries)
            std::this_thread::sleep_for(1ms);
        EXPECT_EQ(ReadersRunning(), 0) << "the reader never ended";
    }

    Row RowNow() const
    {
        const DrillScreen& screen = session->Screen();
        EXPECT_EQ(screen, window.shown) << "the window shows something else than the session";
        const int flag = g_bReading.load();
        const bool reader = g_pReaderThread != nullptr;
        const bool title = screen.display == "かずね" && screen.displaySize == 360;
        const std::string& caption = screen.startCaption;
        const bool start = screen.startEnabled;
        const bool again = screen.againEnabled;
        if (title && caption == "はじめ" && start && !again && flag == 0 && !reader)
            return Row::Ready;
        if (title)
            return Row::None;
        if (caption == "中止" && start && !again && flag == 1 && reader)
            return Row::Reading;
        if (caption == "中止" && !start && !again && flag == 0 && reader)
            return Row::Stopping;
        // A reader whose end the window has not yet taken in has nothing
        // left to do but end.
        if (caption == "次へ" && start && again && flag == 0)
            return Row::Answered;
        if (caption == "次へ" && start && !again && flag == 0)
            return Row::Stopped;
        return Row::None;
    }

    TestWindow window;
    std::shared_ptr<FakeLog> log = std::make_shared<FakeLog>();
    std::shared_ptr<ReadingGate> gate = std::make_shared<ReadingGate>();
    std::time_t now = 1'800'000'000;
    std::atomic<bool> openFails { false };
    std::atomic<int> failAfterWrites { -1 };
    std::atomic<int> outputsClosed { 0 };
    std::unique_ptr<DrillSession> session = MakeSession();
};

TEST_F(SessionTest, StartsReady)
{
    EXPECT_EQ(RowNow(), Row::Ready);
    EXPECT_EQ(session->Screen().title, "かずね");
    EXPECT_EQ(session->Count(), DigitCount::Of<1>());
}

// Every transition of the state table, and what each shows.
TEST_F(SessionTest, GoesThroughEveryTransition)
{
    session->OnClickedStart();
    EXPECT_EQ(RowNow(), Row::Reading);
    const std::string first = session->Screen().display;
    EXPECT_EQ(first.find('+'), 1u) << first;
    EXPECT_EQ(session->Screen().displaySize, 360);

    FinishReading();
    EXPECT_EQ(RowNow(), Row::Answered);
    EXPECT_EQ(session->Screen().display, first);

    const std::size_t firstReading = log->written.size();
    session->OnClickedAgain();
    EXPECT_EQ(RowNow(), Row::Reading);
    EXPECT_EQ(session->Screen().display, first) << "Again reads the same problem";

    gate->Allow(2);
    WaitForReader();
    session->OnClickedStart(); // stop
    EXPECT_EQ(RowNow(), Row::Stopping);
    gate->Allow(1);
    RunUntilNoReader();
    EXPECT_EQ(RowNow(), Row::Stopped);
    EXPECT_EQ(log->written.size() - firstReading, 3u) << "clips read after the stop took effect";

    ++now;
    session->SetCount(DigitCount::Of<3>());
    session->OnClickedStart(); // next
    EXPECT_EQ(RowNow(), Row::Reading);
    EXPECT_EQ(session->Screen().displaySize, 220);
    EXPECT_EQ(session->Screen().display.find('+'), 3u);
    FinishReading();
    EXPECT_EQ(RowNow(), Row::Answered);
}

// A stop during the closing phrase is overtaken by the reading's end; the
// stopped reader's own end-notice may then come after Again has started the
// next reading, which must still stop like any other.
TEST_F(SessionTest, EndNoticesOfAnOldReaderLandOnNoNewOne)
{
    session->OnClickedStart();
    gate->Allow(13);
    WaitForReader();
    session->OnClickedStart(); // during the closing phrase
    ASSERT_EQ(RowNow(), Row::Stopping);
    gate->Open();
    WaitForReaderEnd();
    // The reports up to the end of the reading, not the reader's end.
    while (window.Posted() > 1 && !session->Screen().againEnabled)
        window.RunPosted(0);
    ASSERT_EQ(window.Posted(), 1u);
    EXPECT_TRUE(session->Screen().startEnabled) << "the end of the reading brings Start back at once";
    EXPECT_EQ(session->Screen().startCaption, "次へ");
    EXPECT_EQ(g_bReading.load(), 0);

    gate = std::make_shared<ReadingGate>();
    session->OnClickedAgain(); // before the old reader's end-notice
    ASSERT_EQ(RowNow(), Row::Reading);
    window.RunAllPosted(); // the old reader's notice, late
    ASSERT_EQ(RowNow(), Row::Reading);
    session->OnClickedStart();
    ASSERT_EQ(RowNow(), Row::Stopping);
    gate->Allow(1);
    RunUntilNoReader();
    EXPECT_EQ(RowNow(), Row::Stopped);
}

// What a screen reader is told: "中止" after a wait, the problem with its
// sum once its reading has ended, never at its start.
TEST_F(SessionTest, AScreenReaderIsToldTheProblemOnceItsReadingEnds)
{
    session->OnClickedStart();
    const std::string shown = session->Screen().display;
    EXPECT_TRUE(window.told.empty()) << "told at once: " << window.told.back();
    EXPECT_EQ(window.wake, DrillAnnouncer::kStartDelay);
    session->NoticeDue();
    ASSERT_EQ(window.told.size(), 1u);
    EXPECT_EQ(window.told.back(), "中止");
    session->NoticeDue();
    EXPECT_EQ(window.told.size(), 1u) << "a notice told twice";

    FinishReading();
    EXPECT_EQ(window.told.back(), "次へ " + shown);

    // Stopped with the focus elsewhere: the problem alone.
    window.startFocus = false;
    ++now;
    session->OnClickedStart();
    gate->Allow(1);
    WaitForReader();
    session->OnClickedStart();
    gate->Allow(1);
    RunUntilNoReader();
    EXPECT_EQ(window.told.back(), session->Screen().display);

    session->CountChosen(DigitCount::Of<3>());
    EXPECT_EQ(window.told.back(), "桁数 3桁");
}

// Without sound the title says so and the drill goes on; a reading that
// plays again puts it back.
TEST_F(SessionTest, TheTitleSaysWhileThereIsNoSound)
{
    openFails = true;
    session->OnClickedStart();
    RunUntilNoReader();
    EXPECT_EQ(RowNow(), Row::Answered) << "a reading with no sound ends at once and counts as read";
    EXPECT_EQ(session->Screen().title, "音が出ません — かずね");
    EXPECT_EQ(window.told.back(), "音が出ません 次へ " + session->Screen().display);

    openFails = false;
    session->OnClickedAgain();
    FinishReading();
    EXPECT_EQ(session->Screen().title, "かずね");
    EXPECT_EQ(RowNow(), Row::Answered);

    // Sound that breaks off part-way: the sum is kept back.
    failAfterWrites = static_cast<int>(log->written.size()) + 4;
    ++now;
    session->OnClickedStart();
    FinishReading();
    EXPECT_EQ(RowNow(), Row::Answered);
    EXPECT_EQ(session->Screen().title, "音が出ません — かずね");
    EXPECT_EQ(window.told.back().find(session->Screen().display), std::string::npos) << window.told.back();
}

TEST_F(SessionTest, CuttingOffEndsTheReadingAndAllItsReports)
{
    session->OnClickedStart();
    gate->Allow(3);
    WaitForReader();
    const std::size_t posted = window.Posted();
    session->CutOffReader();
    EXPECT_EQ(g_pReaderThread, nullptr);
    EXPECT_TRUE(log->aborted);
    EXPECT_EQ(window.Posted(), posted) << "a reader cut off reported to the window";
}

// Presses, selector changes and the reader's reports in a random order, the
// reports run at random moments: the window is always in a row of the state
// table, one reader at most runs, and the display shows a problem of the
// count it was made with.
TEST_F(SessionTest, RandomDrillsStayInTheStateTable)
{
    const char* seedText = std::getenv("KAZUNE_SEED");
    const unsigned seed
        = seedText ? static_cast<unsigned>(std::strtoul(seedText, nullptr, 10)) : std::random_device {}();
    std::printf("random drill seed %u (set KAZUNE_SEED to replay)\n", seed);
    SCOPED_TRACE(testing::Message() << "KAZUNE_SEED=" << seed);
    std::mt19937 random(seed);

    for (int step = 0; step < 3000; ++step) {
        std::string action;
        switch (random() % 8) {
        case 0:
        case 1:
            action = "Start";
            if (session->Screen().startEnabled)
                session->OnClickedStart();
            break;
        case 2:
            action = "Again";
            if (session->Screen().againEnabled)
                session->OnClickedAgain();
            break;
        case 3:
            action = "select";
            session->SetCount(*DigitCount::FromIndex(static_cast<int>(random() % 4)));
            break;
        case 4:
            action = "let the reader on";
            gate->Allow(static_cast<int>(random() % 6));
            WaitForReader();
            break;
        case 5:
        case 6:
            action = "run one report";
            if (window.Posted() > 0)
                window.RunPosted(0);
            break;
        default:
            action = "wait for the end";
            FinishReading();
            break;
        }
        if (random() % 3 == 0)
            ++now;
        const Row row = RowNow();
        ASSERT_NE(row, Row::None) << "step " << step << ", after " << action;
        ASSERT_LE(MostReadersAtOnce(), 1) << "step " << step << ", after " << action;
        if (row != Row::Ready) {
            ASSERT_EQ(session->Screen().display.find('+'), static_cast<std::size_t>(g_digits.count.Value()))
                << "step " << step << ", after " << action << ": " << Name(row);
        }
    }
}

// What a screen reader is told, and when, for the events of the drill in
// turn: each row an event and the line it gives (empty: nothing).
TEST(DrillAnnouncerTest, TellsTheProblemWhenItIsTimeToCheckIt)
{
    enum Event { Start, StartUnfocused, SoundOn, SoundOff, End, EndUnfocused, Stop };
    struct Step {
        Event event;
        const char* told;
        bool waits = false; // told after DrillAnnouncer::kStartDelay
        bool follows = false; // told after a waiting notice, not in its place
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        { "heard to its end", { { Start, "中止", true }, { SoundOn, "" }, { End, "次へ 1+2+3+4=10" } } },
        { "stopped", { { Start, "中止", true }, { SoundOn, "" }, { Stop, "次へ 1+2+3+4=10" } } },
        { "started and stopped in the selector",
            { { StartUnfocused, "" }, { SoundOn, "" }, { EndUnfocused, "1+2+3+4=10" } } },
        { "no sound, then again none, then sound",
            { { Start, "中止", true }, { SoundOff, "" }, { End, "音が出ません 次へ 1+2+3+4=10" },
                { Start, "中止", true }, { SoundOff, "" }, { End, "次へ 1+2+3+4=10" }, { Start, "中止", true },
                { SoundOn, "音が出ます", false, true }, { End, "次へ 1+2+3+4=10" } } },
        { "sound that broke off",
            { { Start, "中止", true }, { SoundOn, "" }, { SoundOff, "" },
                { End, "音が出ません 次へ 読み上げが途中で切れました。もう一度で初めから聞けます" } } },
        { "sound that broke off after a stop",
            { { Start, "中止", true }, { SoundOn, "" }, { SoundOff, "" }, { Stop, "音が出ません 次へ 1+2+3+4=10" } } },
        { "an end with no reading", { { End, "" }, { Stop, "" } } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DrillAnnouncer announcer;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const Step& step = c.steps[i];
            Notice notice;
            switch (step.event) {
            case Start:
            case StartUnfocused:
                notice = announcer.ReadingStarted("1+2+3+4=10", step.event == Start);
                break;
            case SoundOn:
            case SoundOff:
                notice = announcer.SoundChanged(step.event == SoundOn);
                break;
            case End:
            case EndUnfocused:
            case Stop:
                notice = announcer.ReadingEnded(step.event == Stop, step.event != EndUnfocused);
                break;
            }
            EXPECT_EQ(notice.text, step.told);
            EXPECT_EQ(notice.delay, step.waits ? DrillAnnouncer::kStartDelay : std::chrono::milliseconds(0));
            if (!notice.text.empty()) {
                EXPECT_EQ(notice.replacesWaiting, !step.follows);
            }
        }
    }
    EXPECT_EQ(DrillAnnouncer::CountChosen("3桁").text, "桁数 3桁");
}

// The parts of a line that a front end may say otherwise: the problem from
// the display, and the news that no control's own text says.
TEST(DrillAnnouncerTest, NamesTheProblemAndTheNewsOfALine)
{
    DrillAnnouncer announcer;
    EXPECT_EQ(announcer.ReadingStarted("1+2+3+4=10", true).news, "");
    const Notice lost = announcer.SoundChanged(false);
    const Notice ended = announcer.ReadingEnded(false, true);
    EXPECT_EQ(ended.problem, "1+2+3+4=10");
    EXPECT_EQ(ended.news, "音が出ません");
    EXPECT_EQ(lost.news, "");

    // A line that follows a waiting one keeps the parts of both.
    const Notice started = announcer.ReadingStarted("1+2+3+4=10", true);
    const Notice back = announcer.SoundChanged(true);
    const Notice both = FollowedBy(started, back);
    EXPECT_EQ(both.text, "中止 音が出ます");
    EXPECT_EQ(both.news, "音が出ます");
    EXPECT_EQ(both.problem, "");

    // Sound that broke off: the sum is kept back, and the line says why.
    announcer.SoundChanged(false);
    const Notice brokeOff = announcer.ReadingEnded(false, false);
    EXPECT_EQ(brokeOff.problem, "");
    EXPECT_EQ(brokeOff.news, "音が出ません 読み上げが途中で切れました。もう一度で初めから聞けます");
    EXPECT_EQ(DrillAnnouncer::CountChosen("3桁").news, "");
}

TEST(DrillSessionText, SelectorEntriesAndWhatTypedTextNames)
{
    EXPECT_EQ(DrillSession::CountEntry(DigitCount::Of<1>()), "1桁");
    EXPECT_EQ(DrillSession::CountEntry(DigitCount::Of<4>()), "4桁");
    const struct {
        const char* typed;
        int count; // 0: names none
    } cases[] = {
        { "3桁", 3 },
        { "3", 3 },
        { "３", 3 },
        { "４桁", 4 },
        { " 2 ", 2 },
        { "1桁", 1 },
        { "5", 0 },
        { "0", 0 },
        { "", 0 },
        { "x", 0 },
        { "33", 0 },
        { "桁", 0 },
        { "５", 0 },
    };
    for (const auto& row : cases) {
        const auto named = DrillSession::NamedCount(row.typed);
        EXPECT_EQ(named ? named->Value() : 0, row.count) << "'" << row.typed << "'";
    }
}

TEST(DrillSessionText, FontHeightRoundsHalvesAwayFromZero)
{
    EXPECT_EQ(DrillSession::FontPixelHeight(360, 96), 48);
    EXPECT_EQ(DrillSession::FontPixelHeight(220, 96), 29); // 29.33
    EXPECT_EQ(DrillSession::FontPixelHeight(180, 96), 24);
    EXPECT_EQ(DrillSession::FontPixelHeight(300, 96), 40);
    EXPECT_EQ(DrillSession::FontPixelHeight(90, 120), 15); // 15.0
    EXPECT_EQ(DrillSession::FontPixelHeight(30, 60), 3); // 2.5 rounds away from zero
}

// The whole drill on one thread with an event loop and no other, as a
// browser's page runs it: readers are tasks, and the output's waits and the
// window's posted work share the loop. A reading read to its end, one
// stopped part-way, and one with no sound.
TEST(SessionTaskTest, TheDrillRunsOnAnEventLoopWithNoThread)
{
    class LoopWindow final : public DrillWindow {
    public:
        explicit LoopWindow(test::EventLoop& loop)
            : m_loop(loop)
        {
        }
        void Show(const DrillScreen& screen, const DrillScreen&) override { shown = screen; }
        bool StartHasFocus() const override { return true; }
        void Tell(const Notice& notice) override { told.push_back(notice.text); }
        void WakeAfter(std::chrono::milliseconds) override { }
        void Post(std::function<void()> work) override { m_loop.Post(std::move(work)); }

        DrillScreen shown = DrillSession::ReadyScreen();
        std::vector<std::string> told;

    private:
        test::EventLoop& m_loop;
    };

    g_bReading = 0;
    test::EventLoop loop;
    LoopWindow window(loop);
    auto log = std::make_shared<FakeLog>();
    bool openFails = false;
    {
        DrillSession session(
            window,
            [&] {
                FakeOutput::Options options;
                options.openFails = openFails;
                return std::make_unique<test::LoopedOutput>(std::make_unique<FakeOutput>(log, options), loop);
            },
            [] { return std::time_t { 1'800'000'000 }; }, &ReaderTask::Start);

        session.OnClickedStart();
        EXPECT_EQ(window.shown.startCaption, "中止");
        EXPECT_EQ(log->written.size(), 1u) << "the opening phrase is queued from the press";
        loop.RunUntilIdle();
        EXPECT_EQ(window.shown.startCaption, "次へ");
        EXPECT_TRUE(window.shown.againEnabled);
        EXPECT_EQ(g_pReaderThread, nullptr);
        EXPECT_EQ(log->written.size(), ReadingOrder(g_digits).size());
        EXPECT_EQ(window.told.back(), "次へ " + window.shown.display);

        // Stopped part-way: the clip playing then ends the reading.
        const std::size_t first = log->written.size();
        session.OnClickedStart();
        for (int turn = 0; turn < 4; ++turn)
            loop.RunOne();
        const std::size_t atStop = log->written.size();
        EXPECT_GT(atStop - first, 1u);
        const int dueTimes = log->stopPoints;
        session.OnClickedStart();
        EXPECT_FALSE(window.shown.startEnabled) << "Start waits for the stop to take effect";
        loop.RunUntilIdle();
        EXPECT_EQ(log->written.size(), atStop) << "a clip queued after the stop";
        EXPECT_EQ(log->stopPoints, dueTimes) << "the stop waited for the next clip's due time";
        EXPECT_EQ(window.shown.startCaption, "次へ");
        EXPECT_TRUE(window.shown.startEnabled);
        EXPECT_FALSE(window.shown.againEnabled);
        EXPECT_EQ(g_pReaderThread, nullptr);

        // No sound: the title says so and the drill goes on.
        openFails = true;
        session.OnClickedStart();
        loop.RunUntilIdle();
        EXPECT_EQ(window.shown.title, DrillSession::kNoSoundTitle);
        EXPECT_EQ(window.shown.startCaption, "次へ");
        EXPECT_TRUE(window.shown.againEnabled);
        EXPECT_EQ(g_pReaderThread, nullptr);
    }
    EXPECT_EQ(ReadersRunning(), 0);
}

} // namespace
} // namespace kazune
