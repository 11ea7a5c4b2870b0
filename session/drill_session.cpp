#include "drill_session.h"

#include "problem.h"

#include <cmath>
#include <cstdio>
#include <system_error>
#include <utility>

namespace kazune {

const char* const DrillSession::kTitle = "かずね";
// Ending in the program's name, the title gets no second one from the
// platform.
const char* const DrillSession::kNoSoundTitle = "音が出ません — かずね";
const char* const DrillSession::kStartCaption = "はじめ";
const char* const DrillSession::kStopCaption = "中止";
const char* const DrillSession::kNextCaption = "次へ";
const char* const DrillSession::kAgainCaption = "もう一度";
const char* const DrillSession::kDigitsName = "桁数";

namespace {

const std::string kDigitsSuffix = "桁";

std::string_view Trimmed(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

} // namespace

DrillSession::DrillSession(DrillWindow& window, OutputFactory makeOutput, Clock clock, ReaderStarter startReader)
    : m_window(window)
    , m_makeOutput(std::move(makeOutput))
    , m_clock(std::move(clock))
    , m_startReader(std::move(startReader))
{
}

DrillSession::~DrillSession()
{
    CutOffReader();
}

DrillScreen DrillSession::ReadyScreen()
{
    return { kTitle, kStartUpSize, kStartCaption, true, false, kTitle };
}

std::string DrillSession::CountEntry(DigitCount count)
{
    return std::to_string(count.Value()) + kDigitsSuffix;
}

std::optional<DigitCount> DrillSession::NamedCount(std::string_view typed)
{
    typed = Trimmed(typed);
    for (int value = DigitCount::kMin; value <= DigitCount::kMax; ++value) {
        const std::string number = std::to_string(value);
        // The full-width digits are U+FF11 to U+FF19: EF BC 91 to EF BC 99.
        const std::string wide { '\xEF', '\xBC', static_cast<char>(0x90 + value) };
        if (typed == number || typed == number + kDigitsSuffix || typed == wide || typed == wide + kDigitsSuffix)
            return DigitCount::FromCount(value);
    }
    return std::nullopt;
}

int DrillSession::FontPixelHeight(int tenths, double dotsPerInch)
{
    return static_cast<int>(std::lround(dotsPerInch * tenths / 720.0));
}

void DrillSession::Show(DrillScreen screen)
{
    if (screen == m_screen)
        return;
    const DrillScreen before = std::exchange(m_screen, std::move(screen));
    m_window.Show(m_screen, before);
}

void DrillSession::OnClickedStart()
{
    DrillScreen screen = m_screen;
    screen.againEnabled = false;
    if (g_bReading.load() != 0) {
        // Stop: the reader ends where the playing clip ends and says so;
        // Start comes back then (OnReaderEnded), or as soon as the reading
        // turns out to have been heard to its end (OnReadingFinished).
        g_bReading = 0;
        m_stopping = true;
        screen.startEnabled = false;
        Show(std::move(screen));
        // Last: what the reader reports, it posts.
        if (g_pReaderThread)
            g_pReaderThread->StopPressed();
        return;
    }
    const MadeProblem made = GenerateProblem(m_count, m_clock());
    g_digits = made.problem;
    screen.display = made.text;
    screen.displaySize = made.displaySize;
    screen.startCaption = kStopCaption;
    Show(std::move(screen));
    Tell(m_announcer.ReadingStarted(made.text, m_window.StartHasFocus()));
    StartReader();
}

void DrillSession::OnClickedAgain()
{
    const bool startHadFocus = m_window.StartHasFocus();
    DrillScreen screen = m_screen;
    // The caption changes before Again goes: a screen reader says Start as
    // it is when the focus comes to it.
    screen.startCaption = kStopCaption;
    screen.againEnabled = false;
    Show(std::move(screen));
    Tell(m_announcer.ReadingStarted(m_screen.display, startHadFocus && m_window.StartHasFocus()));
    StartReader();
}

void DrillSession::CountChosen(DigitCount count)
{
    Tell(DrillAnnouncer::CountChosen(CountEntry(count)));
}

void DrillSession::Tell(const Notice& notice)
{
    if (notice.text.empty())
        return;
    Notice told = notice;
    if (auto waiting = std::exchange(m_waitingNotice, std::nullopt); waiting && !notice.replacesWaiting)
        told = FollowedBy(std::move(*waiting), notice);
    if (told.delay.count() > 0) {
        m_waitingNotice = std::move(told);
        m_window.WakeAfter(m_waitingNotice->delay);
        return;
    }
    m_window.Tell(told);
}

void DrillSession::NoticeDue()
{
    if (auto waiting = std::exchange(m_waitingNotice, std::nullopt))
        m_window.Tell(*waiting);
}

void DrillSession::StartReader()
{
    // A reader that has finished may not have said so yet; it has nothing
    // left to do but end, so this join is immediate.
    if (g_pReaderThread) {
        g_pReaderThread->Join();
        g_pReaderThread.reset();
    }
    // Whatever reader was stopped is gone now.
    if (std::exchange(m_stopping, false)) {
        DrillScreen screen = m_screen;
        screen.startEnabled = true;
        Show(std::move(screen));
    }
    g_bReading = 1;
    ReaderClient& client = *this;
    try {
        g_pReaderThread = m_startReader(++m_reading, g_digits, client, m_makeOutput);
    } catch (const std::system_error& error) {
        // No thread, no reading: the problem stays shown and the drill goes
        // on as if it had been read without sound.
        std::fprintf(stderr, "kazune: cannot start reading aloud (%s)\n", error.what());
        m_window.Post([this, reading = m_reading] { OnReadingFinished(reading); });
    }
}

void DrillSession::CutOffReader()
{
    m_closing = true;
    g_bReading = 0;
    if (g_pReaderThread) {
        g_pReaderThread->CutOff();
        g_pReaderThread->Join();
        g_pReaderThread.reset();
    }
}

void DrillSession::ReadingFinished(std::uint64_t reading)
{
    if (!m_closing)
        m_window.Post([this, reading] { OnReadingFinished(reading); });
}

void DrillSession::ReaderEnded(std::uint64_t reading)
{
    if (!m_closing)
        m_window.Post([this, reading] { OnReaderEnded(reading); });
}

void DrillSession::SoundChanged(std::uint64_t reading, bool playing)
{
    if (!m_closing)
        m_window.Post([this, reading, playing] { OnSoundChanged(reading, playing); });
}

void DrillSession::OnReadingFinished(std::uint64_t reading)
{
    // An update for an older reading would land on the wrong one.
    if (reading != m_reading)
        return;
    const bool stopped = m_stopping;
    const bool startKeepsFocus = m_window.StartHasFocus();
    // A stop pressed during the closing phrase is overtaken: the reader has
    // nothing left to do but end, so Start is back at once. Again may then
    // start the next reader before this one's end-notice comes.
    DrillScreen screen = m_screen;
    screen.startCaption = kNextCaption;
    screen.againEnabled = true;
    screen.startEnabled = true;
    g_bReading = 0;
    m_stopping = false;
    Show(std::move(screen));
    Tell(m_announcer.ReadingEnded(stopped, startKeepsFocus));
}

void DrillSession::OnReaderEnded(std::uint64_t reading)
{
    if (!g_pReaderThread || g_pReaderThread->Reading() != reading)
        return;
    g_pReaderThread->Join();
    g_pReaderThread.reset();
    if (!std::exchange(m_stopping, false))
        return;
    const bool startKeepsFocus = m_window.StartHasFocus();
    // The caption changes as Start comes back: a screen reader says Start as
    // it is when the focus comes back to it.
    DrillScreen screen = m_screen;
    screen.startCaption = kNextCaption;
    screen.startEnabled = true;
    Show(std::move(screen));
    Tell(m_announcer.ReadingEnded(true, startKeepsFocus));
}

void DrillSession::OnSoundChanged(std::uint64_t reading, bool playing)
{
    // Only the reading most recently started speaks for the sound now.
    if (reading != m_reading)
        return;
    Tell(m_announcer.SoundChanged(playing));
    DrillScreen screen = m_screen;
    screen.title = playing ? kTitle : kNoSoundTitle;
    Show(std::move(screen));
}

} // namespace kazune
