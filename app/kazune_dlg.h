#pragma once

#include "drill_announcer.h"
#include "problem.h"
#include "reader.h"

#include <QDialog>
#include <QFont>
#include <QIcon>
#include <QTimer>

#include <atomic>
#include <ctime>
#include <functional>

class QComboBox;
class QPushButton;

namespace kazune {

class ProblemDisplay;
class SpokenNotice;

// The program's one window: a selector for the number of digits, the problem
// in large type, Start (which also stops and goes on) and Again.
//
// States, by Start's caption and the buttons:
//   Ready     "かずね" shown, Start "はじめ", Again disabled, no reader
//   Reading   the problem, Start "中止", Again disabled, g_bReading 1, a reader
//   Answered  the problem, Start "次へ", Again enabled, no reader
//   Stopped   the problem, Start "次へ", Again disabled, no reader
// Between a stop and its reader's end Start is disabled. While a reading
// finds no sound the title says so.
//
// A screen reader hears what DrillAnnouncer decides, through a SpokenNotice.
class CKAZUNEDlg : public QDialog, private ReaderClient {
    Q_OBJECT

public:
    using Clock = std::function<std::time_t()>;

    // Dialog units of the window and its controls.
    static constexpr int kWidthDu = 198;
    static constexpr int kHeightDu = 75;

    explicit CKAZUNEDlg(
        OutputFactory makeOutput = MakePulseOutput, Clock clock = [] { return std::time(nullptr); },
        QWidget* parent = nullptr);
    ~CKAZUNEDlg() override;

    void done(int result) override;

    // The result of MakeProblem: what the display shows.
    struct ShownProblem {
        std::int32_t sum = 0;
        QString text;
        int displaySize = 0; // tenths of a point
    };

    // The display font's height in pixels for a size in tenths of a point at
    // `dotsPerInch`: rounded to the nearest pixel, halves away from zero.
    static int FontPixelHeight(int tenths, double dotsPerInch);

    // The count the next new problem is made with: the selector's entry, or
    // the last valid one while typed text names none.
    DigitCount SelectedCount() const { return m_count; }

    // Ends a reading in progress at once, and lets no reader report to the
    // dialog from then on: for every way the program ends.
    void CutOffReader();

    // What the window's title says while a reading finds no sound.
    static QString NoSoundTitle();

    // The line for standard error when none of the display's Japanese faces
    // is installed (the kana would show as boxes); empty when one is.
    static QString MissingFontNotice();

    // The line a screen reader was told last.
    QString LastNotice() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool focusNextPrevChild(bool next) override;

    // ReaderClient: called on the reader's thread; queued to this one.
    void ReadingFinished(std::uint64_t reading) override;
    void ReaderEnded(std::uint64_t reading) override;
    void SoundChanged(std::uint64_t reading, bool playing) override;

private slots:
    void OnClickedStart();
    void OnClickedAgain();

private:
    void DoDataExchange();
    bool OnInitDialog();
    ShownProblem MakeProblem(DigitCount count);
    void SetDisplayFont(int tenths, const QString& text);
    void StartReader();
    void OnDigitsEdited(const QString& text);
    void ConfirmDigits();
    void DisableKeepingFocus(QPushButton* button);
    // Ends a stop in progress, if there is one: Start is back, with the focus
    // if it had it. Whether there was one.
    bool EndStop();
    // Start has the focus, or gets it back when a stop ends.
    bool StartKeepsFocus() const;
    void Tell(const Notice& notice);

    void OnReadingFinished(std::uint64_t reading);
    void OnReaderEnded(std::uint64_t reading);
    void OnSoundChanged(std::uint64_t reading, bool playing);

    QIcon m_hIcon;
    QFont m_font;
    QComboBox* m_cmbDigits = nullptr;
    QPushButton* m_btnAgain = nullptr;
    QPushButton* m_btnStart = nullptr;
    ProblemDisplay* m_display = nullptr;
    SpokenNotice* m_notice = nullptr;
    DrillAnnouncer m_announcer;
    QTimer m_noticeWait; // a notice that waits to be told
    QString m_waitingNotice;

    OutputFactory m_makeOutput;
    Clock m_clock;
    DigitCount m_count = DigitCount::Of<1>();
    std::uint64_t m_reading = 0; // the reading most recently started
    bool m_stopping = false;
    // Start had the focus when it was disabled: it gets it back when it is
    // enabled again.
    bool m_focusToStart = false;
    // A button is being disabled: the focus it had goes nowhere by itself.
    bool m_holdingFocus = false;
    bool m_soundLost = false;
    // Set once the window is going: the reader then reports to no one.
    std::atomic<bool> m_closing { false };
};

} // namespace kazune
