// Reads Kazune's dialog from another process, as a test sees it: the title,
// each control's text and enabled state, and which control has the focus.
//   window_probe state                     prints key=value lines
//   window_probe wait KEY VALUE TIMEOUT_MS waits until KEY is VALUE, then
//                                          prints the state; exit 1 if it
//                                          never was
//   window_probe press ID                  clicks the button ID
//   window_probe close                     closes the dialog as its close
//                                          box does
// Exit 2 when there is no dialog.
#include "console_out.h"

#include <windows.h>

#include <shellapi.h>

#include <cstdlib>
#include <cwchar>
#include <map>
#include <string>
#include <vector>

namespace {

using kazune::test::Out;
using kazune::test::Utf8Of;

constexpr int kStart = 1000;
constexpr int kAgain = 1001;
constexpr int kDisplay = 1002;
constexpr int kDigits = 1003;

std::wstring TextOf(HWND window)
{
    wchar_t text[512] = {};
    DWORD_PTR copied = 0;
    SendMessageTimeoutW(window, WM_GETTEXT, 512, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 2000, &copied);
    return std::wstring(text, wcsnlen(text, 512));
}

BOOL CALLBACK FindDialog(HWND window, LPARAM found)
{
    wchar_t className[64] = {};
    GetClassNameW(window, className, 64);
    if (std::wcscmp(className, L"#32770") != 0 || !IsWindowVisible(window) || !GetDlgItem(window, kDisplay)
        || !GetDlgItem(window, kDigits))
        return TRUE;
    *reinterpret_cast<HWND*>(found) = window;
    return FALSE;
}

HWND Dialog()
{
    HWND found = nullptr;
    EnumWindows(FindDialog, reinterpret_cast<LPARAM>(&found));
    return found;
}

// The control id of the window that has the focus in `dialog`'s thread: the
// selector's for its edit field.
int FocusId(HWND dialog)
{
    GUITHREADINFO info {};
    info.cbSize = sizeof info;
    if (!GetGUIThreadInfo(GetWindowThreadProcessId(dialog, nullptr), &info) || !info.hwndFocus)
        return 0;
    HWND focus = info.hwndFocus;
    if (focus == dialog)
        return -1;
    if (GetParent(focus) != dialog)
        focus = GetParent(focus);
    return GetDlgCtrlID(focus);
}

std::map<std::string, std::string> State(HWND dialog)
{
    std::map<std::string, std::string> state;
    state["title"] = Utf8Of(TextOf(dialog));
    const std::pair<const char*, int> controls[]
        = { { "start", kStart }, { "again", kAgain }, { "display", kDisplay }, { "digits", kDigits } };
    for (const auto& [name, id] : controls) {
        const HWND control = GetDlgItem(dialog, id);
        state[name] = Utf8Of(TextOf(control));
        state[std::string(name) + ".enabled"] = std::string(1, IsWindowEnabled(control) ? '1' : '0');
    }
    state["focus"] = std::to_string(FocusId(dialog));
    return state;
}

void Print(const std::map<std::string, std::string>& state)
{
    std::string lines;
    for (const auto& [key, value] : state)
        lines += key + "=" + value + "\n";
    Out(lines);
}

} // namespace

int main()
{
    // The arguments as UTF-8, whatever the ANSI code page.
    int argc = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i)
        arguments.push_back(Utf8Of(wide[i]));
    LocalFree(wide);
    const auto argv = [&arguments](int i) -> const char* { return arguments[static_cast<std::size_t>(i)].c_str(); };
    const std::string command = argc > 1 ? argv(1) : "";
    HWND dialog = Dialog();
    if (command == "wait" && argc == 5) {
        const std::string key = argv(2);
        const std::string value = argv(3);
        const ULONGLONG until = GetTickCount64() + std::strtoull(argv(4), nullptr, 10);
        for (;;) {
            if (!dialog)
                dialog = Dialog();
            if (dialog && IsWindow(dialog)) {
                const auto state = State(dialog);
                if (state.count(key) && state.at(key) == value) {
                    Print(state);
                    return 0;
                }
                if (GetTickCount64() >= until) {
                    Print(state);
                    return 1;
                }
            } else if (GetTickCount64() >= until) {
                Out("no dialog\n");
                return 2;
            }
            Sleep(20);
        }
    }
    if (!dialog) {
        Out("no dialog\n");
        return 2;
    }
    if (command == "state") {
        Print(State(dialog));
        return 0;
    }
    if (command == "press" && argc == 3) {
        PostMessageW(GetDlgItem(dialog, std::atoi(argv(2))), BM_CLICK, 0, 0);
        return 0;
    }
    if (command == "close") {
        PostMessageW(dialog, WM_CLOSE, 0, 0);
        return 0;
    }
    Out("usage: window_probe state | wait KEY VALUE TIMEOUT_MS | press ID | close\n");
    return 2;
}
