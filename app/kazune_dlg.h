#pragma once

#include "drill_session.h"
#include "pulse_output.h"

#include <QDialog>
#include <QFont>
#include <QIcon>
#include <QTimer>

#include <chrono>
#include <ctime>
#include <functional>
#include <string>

class QComboBox;
class QPushButton;

namespace kazune {

class ProblemDisplay;
class SpokenNotice;

// The program's one window: a selector for the number of digits, the problem
// in large type, Start (which also stops and goes on) and Again. The drill
// itself, its states and what a screen reader hears, is the DrillSession's;
// the window shows it and passes on the user's presses.
class CKAZUNEDlg : public QDialog, private DrillWindow {
    Q_OBJECT

public:
    using Clock = DrillSession::Clock;

    // Dialog units of the window and its controls.
    static constexpr int kWidthDu = 198;
    static constexpr int kHeightDu = 75;

    explicit CKAZUNEDlg(
        OutputFactory makeOutput = MakePulseOutput, Clock clock = [] { return std::time(nullptr); },
        QWidget* parent = nullptr);
    ~CKAZUNEDlg() override;

    void done(int result) override;

    // The count the next new problem is made with: the selector's entry, or
    // the last valid one while typed text names none.
    DigitCount SelectedCount() const { return m_session.Count(); }

    // Ends a reading in progress at once, and lets no reader report to the
    // dialog from then on: for every way the program ends.
    void CutOffReader() { m_session.CutOffReader(); }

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

private:
    // DrillWindow
    void Show(const DrillScreen& screen, const DrillScreen& before) override;
    bool StartHasFocus() const override;
    void Tell(const Notice& notice) override;
    void WakeAfter(std::chrono::milliseconds delay) override;
    void Post(std::function<void()> work) override;

    void DoDataExchange();
    bool OnInitDialog();
    void SetDisplayFont(int tenths, const QString& text);
    void OnDigitsEdited(const QString& text);
    void ConfirmDigits();
    void DisableKeepingFocus(QPushButton* button);

    QIcon m_hIcon;
    QFont m_font;
    QComboBox* m_cmbDigits = nullptr;
    QPushButton* m_btnAgain = nullptr;
    QPushButton* m_btnStart = nullptr;
    ProblemDisplay* m_display = nullptr;
    SpokenNotice* m_notice = nullptr;
    QTimer m_noticeWait; // a notice that waits to be told

    // Start had the focus when it was disabled: it gets it back when it is
    // enabled again.
    bool m_focusToStart = false;
    // A button is being disabled: the focus it had goes nowhere by itself.
    bool m_holdingFocus = false;
    // Last, so that it goes first: its reader may still post to the window.
    DrillSession m_session;
};

} // namespace kazune
