#include "kazune_dlg.h"

#include "resource.h"
#include "text.h"

#include <commctrl.h>
#include <objbase.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

namespace kazune {

namespace {

// Work posted from another thread; lParam holds a heap-held std::function.
constexpr UINT WM_KAZUNE_WORK = WM_APP;
constexpr UINT_PTR kNoticeTimer = 1;

// The display's face: full-width ＭＳ, an ordinary space, then katakana.
const wchar_t* const kDisplayFace = L"ＭＳ ゴシック";

using GetDpiForWindowFunction = UINT(WINAPI*)(HWND);

std::wstring WindowText(HWND window)
{
    const int length = GetWindowTextLengthW(window);
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    const int got = GetWindowTextW(window, text.data(), length + 1);
    text.resize(static_cast<std::size_t>(got > 0 ? got : 0));
    return text;
}

// Places the dialog in the middle of its monitor's work area, as a modal
// dialog with no owner is placed.
void CentreOnMonitor(HWND window)
{
    RECT rect;
    GetWindowRect(window, &rect);
    MONITORINFO monitor {};
    monitor.cbSize = sizeof monitor;
    if (!GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &monitor))
        return;
    const RECT& area = monitor.rcWork;
    const int width = rect.right - rect.left;
    const int height = rect.bottom - rect.top;
    const int x = area.left + (area.right - area.left - width) / 2;
    const int y = area.top + (area.bottom - area.top - height) / 2;
    SetWindowPos(window, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

} // namespace

CKAZUNEDlg::CKAZUNEDlg(OutputFactory makeOutput)
    : m_session(*this, std::move(makeOutput))
{
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    m_hIcon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(IDR_MAINFRAME), IMAGE_ICON,
        GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), LR_SHARED));
    m_hSmallIcon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(IDR_MAINFRAME), IMAGE_ICON,
        GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), LR_SHARED));
}

CKAZUNEDlg::~CKAZUNEDlg()
{
    m_session.CutOffReader();
    if (m_font)
        DeleteObject(m_font);
}

INT_PTR CKAZUNEDlg::DoModal()
{
    return DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_KAZUNE_DIALOG), nullptr, DialogProc,
        reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK CKAZUNEDlg::DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_INITDIALOG) {
        auto* self = reinterpret_cast<CKAZUNEDlg*>(lParam);
        SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        self->m_hWnd = dialog;
        return self->OnMessage(message, wParam, lParam);
    }
    auto* self = reinterpret_cast<CKAZUNEDlg*>(GetWindowLongPtrW(dialog, DWLP_USER));
    if (!self)
        return FALSE;
    return self->OnMessage(message, wParam, lParam);
}

INT_PTR CKAZUNEDlg::OnMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_INITDIALOG:
        return OnInitDialog();
    case WM_COMMAND:
        OnCommand(LOWORD(wParam), HIWORD(wParam));
        return TRUE;
    case WM_PAINT:
        return OnPaint();
    case WM_QUERYDRAGICON:
        return reinterpret_cast<INT_PTR>(m_hIcon);
    case WM_TIMER:
        if (wParam != kNoticeTimer)
            return FALSE;
        KillTimer(m_hWnd, kNoticeTimer);
        m_session.NoticeDue();
        return TRUE;
    case WM_KAZUNE_WORK: {
        const std::unique_ptr<std::function<void()>> work(reinterpret_cast<std::function<void()>*>(lParam));
        if (work && *work)
            (*work)();
        return TRUE;
    }
    case WM_DPICHANGED:
        // The dialog manager scales the template's controls; the display's
        // own font follows the new resolution.
        SetDisplayFont(m_session.Screen().displaySize);
        return FALSE;
    case WM_CLOSE:
        OnClose(IDCANCEL);
        return TRUE;
    case WM_DESTROY:
        OnDestroy();
        return FALSE;
    default:
        return FALSE;
    }
}

BOOL CKAZUNEDlg::OnInitDialog()
{
    m_cmbDigits = GetDlgItem(m_hWnd, IDC_DIGITS);
    m_btnAgain = GetDlgItem(m_hWnd, IDC_AGAIN);
    m_btnStart = GetDlgItem(m_hWnd, IDC_START);
    m_display = GetDlgItem(m_hWnd, IDC_DISPLAY);
    m_postTo = m_hWnd;

    SendMessageW(m_hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
    SendMessageW(m_hWnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hSmallIcon ? m_hSmallIcon : m_hIcon));

    SetDisplayFont(m_session.Screen().displaySize);

    for (int i = DigitCount::kMin; i <= DigitCount::kMax; ++i) {
        const std::wstring entry = Wide(DrillSession::CountEntry(*DigitCount::FromCount(i)));
        SendMessageW(m_cmbDigits, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(entry.c_str()));
    }
    SendMessageW(m_cmbDigits, CB_SETCURSEL, static_cast<WPARAM>(m_session.Count().Index()), 0);

    EnableWindow(m_btnAgain, FALSE);

    // What a screen reader is told beyond the controls themselves.
    m_comInitialised = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    m_accessibility.Setup(m_display, m_cmbDigits, Wide(DrillSession::kDigitsName));

    CentreOnMonitor(m_hWnd);
    // The focus is left to the dialog manager: the first tab stop, Start.
    return TRUE;
}

void CKAZUNEDlg::OnCommand(int id, int code)
{
    switch (id) {
    case IDC_START:
        if (code == BN_CLICKED) {
            // Enter in the selector's field presses Start: text that names
            // no entry gives way to the entry in force first.
            ConfirmDigits();
            m_session.OnClickedStart();
        }
        break;
    case IDC_AGAIN:
        if (code == BN_CLICKED)
            m_session.OnClickedAgain();
        break;
    case IDC_DIGITS:
        if (code == CBN_SELCHANGE) {
            const auto index = SendMessageW(m_cmbDigits, CB_GETCURSEL, 0, 0);
            if (const auto count = DigitCount::FromIndex(static_cast<int>(index))) {
                m_session.SetCount(*count);
                m_session.CountChosen(*count);
            }
        } else if (code == CBN_EDITCHANGE) {
            OnDigitsEdited();
        } else if (code == CBN_KILLFOCUS) {
            ConfirmDigits();
        }
        break;
    case IDCANCEL:
        // Escape, the close box and Alt+F4.
        OnClose(IDCANCEL);
        break;
    default:
        // IDOK comes from Enter when Start, the default button, is disabled:
        // there is no OK button, and Enter then does nothing.
        break;
    }
}

bool CKAZUNEDlg::OnPaint()
{
    if (!IsIconic(m_hWnd))
        return false;
    PAINTSTRUCT paint;
    const HDC dc = BeginPaint(m_hWnd, &paint);
    SendMessageW(m_hWnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    RECT client;
    GetClientRect(m_hWnd, &client);
    const int x = (client.right - client.left - GetSystemMetrics(SM_CXICON) + 1) / 2;
    const int y = (client.bottom - client.top - GetSystemMetrics(SM_CYICON) + 1) / 2;
    DrawIcon(dc, x, y, m_hIcon);
    EndPaint(m_hWnd, &paint);
    return true;
}

void CKAZUNEDlg::OnClose(int result)
{
    // The window goes first; the sound stops right after.
    EndDialog(m_hWnd, result);
    m_session.CutOffReader();
}

void CKAZUNEDlg::OnDestroy()
{
    // No reader reports from here on, so nothing more is posted; what was
    // posted and not yet run is freed.
    m_session.CutOffReader();
    m_postTo = nullptr;
    MSG message;
    while (PeekMessageW(&message, m_hWnd, WM_KAZUNE_WORK, WM_KAZUNE_WORK, PM_REMOVE))
        delete reinterpret_cast<std::function<void()>*>(message.lParam);
    KillTimer(m_hWnd, kNoticeTimer);
    m_accessibility.Clear();
    if (m_comInitialised)
        CoUninitialize();
    m_comInitialised = false;
}

int CKAZUNEDlg::Dpi() const
{
    // Per monitor where Windows says so (Windows 10 1607 and later), else
    // the screen's.
    static const auto forWindow = reinterpret_cast<GetDpiForWindowFunction>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
    if (forWindow && m_hWnd) {
        const UINT dpi = forWindow(m_hWnd);
        if (dpi > 0)
            return static_cast<int>(dpi);
    }
    const HDC screen = GetDC(nullptr);
    const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    return dpi;
}

void CKAZUNEDlg::SetDisplayFont(int tenths)
{
    // A new font for every problem, at the problem's size; smaller only if
    // the whole problem would not fit the display (a face with wider digits
    // may stand in). The old font goes once the display has the new one.
    int height = std::abs(DrillSession::FontPixelHeight(tenths, Dpi()));
    const std::wstring text = WindowText(m_display);
    RECT area;
    GetClientRect(m_display, &area);
    HFONT font = nullptr;
    for (;;) {
        font = CreateFontW(-height, 0, 0, 0, 0, FALSE, FALSE, FALSE, DEFAULT_CHARSET, 0, 0, 0, 0, kDisplayFace);
        if (!font || text.empty() || height <= 8)
            break;
        const HDC dc = GetDC(m_display);
        const HGDIOBJ before = SelectObject(dc, font);
        SIZE size {};
        GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
        SelectObject(dc, before);
        ReleaseDC(m_display, dc);
        if (size.cx <= area.right - area.left)
            break;
        DeleteObject(font);
        height = std::max(8, height * static_cast<int>(area.right - area.left) / static_cast<int>(size.cx));
        --height;
    }
    if (!font)
        return;
    SendMessageW(m_display, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    if (m_font)
        DeleteObject(m_font);
    m_font = font;
}

void CKAZUNEDlg::SetText(HWND window, LONG idObject, const std::string& text)
{
    SetWindowTextW(window, Wide(text).c_str());
    Accessibility::TextChanged(window, idObject);
}

void CKAZUNEDlg::Show(const DrillScreen& screen, const DrillScreen& before)
{
    // The display's new text is spoken when the session tells it, at the
    // end of the reading: no name change now.
    if (screen.display != before.display)
        SetWindowTextW(m_display, Wide(screen.display).c_str());
    if (screen.display != before.display || screen.displaySize != before.displaySize)
        SetDisplayFont(screen.displaySize);
    if (screen.startCaption != before.startCaption)
        SetText(m_btnStart, OBJID_CLIENT, screen.startCaption);
    if (screen.title != before.title)
        SetText(m_hWnd, OBJID_WINDOW, screen.title);
    if (screen.startEnabled && !before.startEnabled) {
        EnableWindow(m_btnStart, TRUE);
        if (std::exchange(m_focusToStart, false)) {
            // Unless the user has put the focus somewhere meanwhile.
            const HWND focus = GetFocus();
            if (!focus || focus == m_hWnd)
                FocusControl(m_btnStart);
        }
    }
    if (screen.againEnabled && !before.againEnabled)
        EnableWindow(m_btnAgain, TRUE);
    if (!screen.againEnabled && before.againEnabled)
        DisableKeepingFocus(m_btnAgain);
    if (!screen.startEnabled && before.startEnabled)
        DisableKeepingFocus(m_btnStart);
}

void CKAZUNEDlg::FocusControl(HWND control)
{
    // Through the dialog manager, which also moves the default button.
    SendMessageW(m_hWnd, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(control), TRUE);
}

void CKAZUNEDlg::DisableKeepingFocus(HWND button)
{
    // A disabled window loses the focus, which would then be nowhere: the
    // keys would reach no control. It goes to Start, so that Enter keeps
    // pressing Start, now or once Start is back.
    const bool hadFocus = GetFocus() == button;
    if (hadFocus && button != m_btnStart && IsWindowEnabled(m_btnStart))
        FocusControl(m_btnStart);
    EnableWindow(button, FALSE);
    if (hadFocus && !IsWindowEnabled(m_btnStart))
        m_focusToStart = true;
}

bool CKAZUNEDlg::StartHasFocus() const
{
    return GetFocus() == m_btnStart || m_focusToStart;
}

void CKAZUNEDlg::Tell(const Notice& notice)
{
    // The problem is the display's text: its live region speaks it. Start's
    // captions and the selector's entries are spoken from the controls' own
    // events. The news (the sound's state, a reading cut short) goes as a UI
    // Automation notification where Windows has them.
    if (!notice.problem.empty())
        Accessibility::LiveRegionChanged(m_display);
    if (!notice.news.empty())
        Accessibility::Notify(m_hWnd, Wide(notice.news));
}

void CKAZUNEDlg::WakeAfter(std::chrono::milliseconds delay)
{
    // The same timer again takes the place of the one running.
    SetTimer(m_hWnd, kNoticeTimer, static_cast<UINT>(delay.count()), nullptr);
}

void CKAZUNEDlg::Post(std::function<void()> work)
{
    auto held = std::make_unique<std::function<void()>>(std::move(work));
    const HWND to = m_postTo.load();
    if (to && PostMessageW(to, WM_KAZUNE_WORK, 0, reinterpret_cast<LPARAM>(held.get())))
        held.release(); // the dialog's thread runs and frees it
}

std::string CKAZUNEDlg::DigitsText() const
{
    return Utf8(WindowText(m_cmbDigits));
}

void CKAZUNEDlg::OnDigitsEdited()
{
    const auto count = DrillSession::NamedCount(DigitsText());
    if (!count)
        return;
    const auto index = SendMessageW(m_cmbDigits, CB_GETCURSEL, 0, 0);
    if (index != count->Index()) {
        SendMessageW(m_cmbDigits, CB_SETCURSEL, static_cast<WPARAM>(count->Index()), 0);
        // The caret goes to the end of the entry, where typing goes on.
        SendMessageW(m_cmbDigits, CB_SETEDITSEL, 0, MAKELPARAM(0xFFFF, 0xFFFF));
    }
    m_session.SetCount(*count);
}

void CKAZUNEDlg::ConfirmDigits()
{
    // Text that names no entry gives way to the entry in force.
    const DigitCount count = m_session.Count();
    if (DigitsText() != DrillSession::CountEntry(count))
        SendMessageW(m_cmbDigits, CB_SETCURSEL, static_cast<WPARAM>(count.Index()), 0);
}

} // namespace kazune
