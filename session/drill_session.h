#pragma once

#include "digit_count.h"
#include "drill_announcer.h"
#include "reader.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kazune {

// What the drill's window shows, whatever draws it. Texts are UTF-8.
//
// States, by Start's caption and the buttons:
//   Ready     "かずね" shown, Start "はじめ", Again disabled, no reader
//   Reading   the problem, Start "中止", Again disabled, g_bReading 1, a reader
//   Answered  the problem, Start "次へ", Again enabled, no reader
//   Stopped   the problem, Start "次へ", Again disabled, no reader
// Between a stop and its reader's end Start is disabled. While a reading
// finds no sound the title says so.
struct DrillScreen {
    std::string display;
    int displaySize = 0; // tenths of a point
    std::string startCaption;
    bool startEnabled = true;
    bool againEnabled = false;
    std::string title;

    friend bool operator==(const DrillScreen&, const DrillScreen&) = default;
};

// The window a drill session runs in, as the session sees it: it shows the
// screen, knows where the focus is, speaks to a screen reader, and runs work
// on its own thread.
class DrillWindow {
public:
    virtual ~DrillWindow() = default;

    // Shows `screen` in place of `before`: the texts first, then the buttons
    // that are enabled, then those that are disabled. A button disabled
    // with the focus hands it to Start, at once or when Start is enabled
    // again, so that Enter keeps pressing Start.
    virtual void Show(const DrillScreen& screen, const DrillScreen& before) = 0;

    // Start has the focus, or gets it back when it is enabled again.
    virtual bool StartHasFocus() const = 0;

    // Tells a screen reader `notice` now.
    virtual void Tell(const Notice& notice) = 0;

    // Calls the session's NoticeDue on the window's thread once `delay` has
    // passed; a later call takes the place of an earlier one.
    virtual void WakeAfter(std::chrono::milliseconds delay) = 0;

    // Runs `work` on the window's thread soon. Called from the reader's
    // thread: it must not wait for the window's thread. Work for a window
    // that has gone is dropped.
    virtual void Post(std::function<void()> work) = 0;
};

// The drill, free of any toolkit: the states of its window, which reading is
// current, stops and the ends of readings in whatever order they come, the
// no-sound state, and what a screen reader is told. A front end turns the
// user's presses into calls, and shows what it is told to show.
//
// Every call is made on the window's thread.
class DrillSession : private ReaderClient {
public:
    using Clock = std::function<std::time_t()>;

    // Readings run on readers from `startReader`: threads of their own, or
    // tasks on the window's thread where it has an event loop and no
    // threads (a browser's page).
    DrillSession(
        DrillWindow& window, OutputFactory makeOutput, Clock clock = [] { return std::time(nullptr); },
        ReaderStarter startReader = &ReaderThread::Start);
    ~DrillSession() override;
    DrillSession(const DrillSession&) = delete;
    DrillSession& operator=(const DrillSession&) = delete;

    static constexpr int kStartUpSize = 360; // tenths of a point

    // The window as it starts: Ready.
    static DrillScreen ReadyScreen();

    const DrillScreen& Screen() const { return m_screen; }

    // Start, by state: a new problem and its reading, or a stop.
    void OnClickedStart();
    // Again: the same problem read once more.
    void OnClickedAgain();

    // The count the next new problem is made with.
    DigitCount Count() const { return m_count; }
    void SetCount(DigitCount count) { m_count = count; }
    // The pupil chose the selector's entry for `count` with the keys, which
    // a screen reader may not follow: it is told.
    void CountChosen(DigitCount count);

    // A notice's wait (DrillWindow::WakeAfter) is over.
    void NoticeDue();

    // Ends a reading in progress at once, and lets no reader report from
    // then on: for every way the program ends.
    void CutOffReader();

    // The selector's entry for `count`: "3桁".
    static std::string CountEntry(DigitCount count);
    // The count that typed text names: the entry itself, or its number in
    // either width ("3桁", "3", "３"), spaces around it aside.
    static std::optional<DigitCount> NamedCount(std::string_view typed);

    // The display font's height in pixels for a size in tenths of a point
    // at `dotsPerInch`: rounded to the nearest pixel, halves away from zero.
    static int FontPixelHeight(int tenths, double dotsPerInch);

    static const char* const kTitle;
    static const char* const kNoSoundTitle;
    static const char* const kStartCaption;
    static const char* const kStopCaption;
    static const char* const kNextCaption;
    static const char* const kAgainCaption;
    static const char* const kDigitsName; // what a screen reader calls the selector

private:
    // ReaderClient: called on the reader's thread; posted to the window's.
    void ReadingFinished(std::uint64_t reading) override;
    void ReaderEnded(std::uint64_t reading) override;
    void SoundChanged(std::uint64_t reading, bool playing) override;

    void OnReadingFinished(std::uint64_t reading);
    void OnReaderEnded(std::uint64_t reading);
    void OnSoundChanged(std::uint64_t reading, bool playing);

    void StartReader();
    void Show(DrillScreen screen);
    void Tell(const Notice& notice);

    DrillWindow& m_window;
    OutputFactory m_makeOutput;
    Clock m_clock;
    ReaderStarter m_startReader;
    DrillScreen m_screen = ReadyScreen();
    DrillAnnouncer m_announcer;
    std::optional<Notice> m_waitingNotice; // waits for NoticeDue
    DigitCount m_count = DigitCount::Of<1>();
    std::uint64_t m_reading = 0; // the reading most recently started
    bool m_stopping = false;
    // Set once the window is going: the reader then reports to no one.
    std::atomic<bool> m_closing { false };
};

} // namespace kazune
