#pragma once

#include <windows.h>

#include <string>

struct IAccPropServices;

namespace kazune {

// What the dialog tells screen readers beyond what its standard controls
// tell by themselves (Narrator, NVDA and PC-Talker follow MSAA and UI
// Automation). Every call that a Windows version or Wine may lack is looked
// up at run time, and a refusal only means less is told: nothing here stops
// the program. All on the dialog's thread.
class Accessibility {
public:
    Accessibility() = default;
    ~Accessibility();
    Accessibility(const Accessibility&) = delete;
    Accessibility& operator=(const Accessibility&) = delete;

    // Once, when the dialog is up (COM initialised on this thread): the
    // display becomes a polite live region, and the selector and its edit
    // field are named `digitsName`.
    void Setup(HWND display, HWND digits, const std::wstring& digitsName);
    // Before the windows go: the annotations are taken back.
    void Clear();

    // The display's text is to be spoken (a live region's change).
    static void LiveRegionChanged(HWND display);
    // A window's text changed: Windows raises the name change itself; where
    // it does not (Wine), this raises it. `idObject` is OBJID_CLIENT for a
    // control, OBJID_WINDOW for the dialog's title.
    static void TextChanged(HWND window, LONG idObject);
    // Says `text` through a UI Automation notification where Windows has
    // them (Windows 10 1709 and later); false where it has not.
    static bool Notify(HWND dialog, const std::wstring& text);

    bool LiveSettingSet() const { return m_liveSetting; }
    bool NameSet() const { return m_named; }

private:
    IAccPropServices* m_props = nullptr;
    HWND m_display = nullptr;
    HWND m_digits = nullptr;
    HWND m_digitsEdit = nullptr;
    bool m_liveSetting = false;
    bool m_named = false;
};

} // namespace kazune
