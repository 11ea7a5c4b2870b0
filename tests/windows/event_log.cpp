// Logs what Kazune's dialog tells screen readers, as a screen reader in
// another process gets it: every live-region change and name change, with
// the accessible name read back at once.
//   event_log STOP_FILE     runs until STOP_FILE exists
// Prints "hooked" once the hook is in place, then one line per event:
//   MILLISECONDS live|name CONTROL_ID|window NAME
// (CONTROL_ID: 1000 Start, 1002 the display; the dialog itself is
// "window"; a NAME of "text:…" is the window's text, where the accessible
// object gave no name).
#include "console_out.h"

#include <windows.h>

#include <oleacc.h>

#include <string>

namespace {

using kazune::test::Out;
using kazune::test::Utf8Of;

std::string NameOf(HWND window, LONG idObject, LONG idChild)
{
    IAccessible* accessible = nullptr;
    VARIANT child;
    VariantInit(&child);
    if (FAILED(AccessibleObjectFromEvent(
            window, static_cast<DWORD>(idObject), static_cast<DWORD>(idChild), &accessible, &child))
        || !accessible)
        return "(no object)";
    BSTR name = nullptr;
    std::string text = "(no name)";
    if (SUCCEEDED(accessible->get_accName(child, &name)) && name) {
        text = Utf8Of(std::wstring_view(name, SysStringLen(name)));
        SysFreeString(name);
    }
    VariantClear(&child);
    accessible->Release();
    return text;
}

void CALLBACK OnEvent(HWINEVENTHOOK, DWORD event, HWND window, LONG idObject, LONG idChild, DWORD, DWORD time)
{
    if ((event != EVENT_OBJECT_LIVEREGIONCHANGED && event != EVENT_OBJECT_NAMECHANGE) || !window)
        return;
    const LONG style = GetWindowLongW(window, GWL_STYLE);
    const std::string who = (style & WS_CHILD) ? std::to_string(GetDlgCtrlID(window)) : "window";
    const std::string kind = event == EVENT_OBJECT_LIVEREGIONCHANGED ? "live" : "name";
    std::string name = NameOf(window, idObject, idChild);
    // Wine's accessible object for a whole window has no name: its text at
    // the moment of the event stands in, marked as such.
    if (name.starts_with("(") && idObject == OBJID_WINDOW) {
        wchar_t text[256] = {};
        DWORD_PTR copied = 0;
        SendMessageTimeoutW(window, WM_GETTEXT, 256, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 1000, &copied);
        name = "text:" + Utf8Of(text);
    }
    Out(std::to_string(time) + " " + kind + " " + who + " " + name + "\n");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        Out("usage: event_log STOP_FILE\n");
        return 2;
    }
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    const HWINEVENTHOOK hook = SetWinEventHook(EVENT_OBJECT_NAMECHANGE, EVENT_OBJECT_LIVEREGIONCHANGED, nullptr,
        OnEvent, 0, 0, WINEVENT_OUTOFCONTEXT | WINEVENT_SKIPOWNPROCESS);
    if (!hook) {
        Out("no hook\n");
        return 1;
    }
    Out("hooked\n");
    SetTimer(nullptr, 0, 50, nullptr);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        if (message.message == WM_TIMER && GetFileAttributesA(argv[1]) != INVALID_FILE_ATTRIBUTES)
            break;
        DispatchMessageW(&message);
    }
    UnhookWinEvent(hook);
    CoUninitialize();
    return 0;
}
