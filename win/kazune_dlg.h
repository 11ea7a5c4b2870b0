#pragma once

#include "accessibility.h"
#include "drill_session.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

namespace kazune {

// The program's one window on Windows: dialog template 103, with a selector
// for the number of digits, the problem in large type, Start (which also
// stops and goes on) and Again. The drill itself, its states and what a
// screen reader is told, is the DrillSession's; the dialog shows it and
// passes on the user's presses. A thin layer over the Win32 dialog manager.
class CKAZUNEDlg final : private DrillWindow {
public:
    explicit CKAZUNEDlg(OutputFactory makeOutput);
    ~CKAZUNEDlg() override;
    CKAZUNEDlg(const CKAZUNEDlg&) = delete;
    CKAZUNEDlg& operator=(const CKAZUNEDlg&) = delete;

    // Runs the dialog modally until it is closed; the dialog's result.
    INT_PTR DoModal();

private:
    static INT_PTR CALLBACK DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR OnMessage(UINT message, WPARAM wParam, LPARAM lParam);

    BOOL OnInitDialog();
    void OnCommand(int id, int code);
    bool OnPaint();
    void OnClose(int result);
    void OnDestroy();
    void RunPosted();

    // DrillWindow
    void Show(const DrillScreen& screen, const DrillScreen& before) override;
    bool StartHasFocus() const override;
    void Tell(const Notice& notice) override;
    void WakeAfter(std::chrono::milliseconds delay) override;
    void Post(std::function<void()> work) override;

    void SetDisplayFont(int tenths);
    int Dpi() const;
    void SetText(HWND window, LONG idObject, const std::string& text);
    void DisableKeepingFocus(HWND button);
    void FocusControl(HWND control);
    void OnDigitsEdited();
    void ConfirmDigits();
    std::string DigitsText() const;

    HWND m_hWnd = nullptr;
    // The dialog's window for posting from other threads; null once it is
    // going.
    std::atomic<HWND> m_postTo { nullptr };
    HICON m_hIcon = nullptr; // shared, never released
    HICON m_hSmallIcon = nullptr; // shared, never released
    HFONT m_font = nullptr; // the display's; owned
    HWND m_cmbDigits = nullptr;
    HWND m_btnAgain = nullptr;
    HWND m_btnStart = nullptr;
    HWND m_display = nullptr;
    Accessibility m_accessibility;
    bool m_comInitialised = false;
    // Start had the focus when it was disabled: it gets it back when it is
    // enabled again.
    bool m_focusToStart = false;
    // Last, so that it goes first: its reader may still post to the window.
    DrillSession m_session;
};

} // namespace kazune
