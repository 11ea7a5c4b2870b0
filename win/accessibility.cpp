#include "accessibility.h"

#include <initguid.h>

#include <oleacc.h>
#include <oleauto.h>

namespace kazune {

namespace {

// UI Automation's LiveSetting property, set through oleacc's annotations.
// {c12bcd8e-2a8e-4950-8ae7-3625111d58eb}
DEFINE_GUID(kLiveSettingProperty, 0xc12bcd8e, 0x2a8e, 0x4950, 0x8a, 0xe7, 0x36, 0x25, 0x11, 0x1d, 0x58, 0xeb);
constexpr LONG kPolite = 1;

// uiautomationcore.dll's entry points, from Windows 10 1709; Wine 8 has the
// library but not the notification.
using HostProviderFromHwnd = HRESULT(WINAPI*)(HWND, IUnknown**);
using RaiseNotification = HRESULT(WINAPI*)(IUnknown*, int kind, int processing, BSTR text, BSTR activity);
constexpr int kNotificationKindOther = 4;
constexpr int kNotificationProcessingImportantMostRecent = 1;

template <typename Function> Function Lookup(HMODULE module, const char* name)
{
    if (!module)
        return nullptr;
    // A function pointer from GetProcAddress is cast to its real type.
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// Windows raises a name change whenever a window's text is set; Wine's
// user32 does not. Wine's ntdll says who it is.
bool PlatformRaisesNameChange()
{
    static const bool raises = !Lookup<FARPROC>(GetModuleHandleW(L"ntdll.dll"), "wine_get_version");
    return raises;
}

} // namespace

Accessibility::~Accessibility()
{
    Clear();
}

void Accessibility::Setup(HWND display, HWND digits, const std::wstring& digitsName)
{
    m_display = display;
    m_digits = digits;
    COMBOBOXINFO info {};
    info.cbSize = sizeof info;
    if (GetComboBoxInfo(digits, &info))
        m_digitsEdit = info.hwndItem;
    void* props = nullptr;
    if (FAILED(CoCreateInstance(CLSID_AccPropServices, nullptr, CLSCTX_INPROC_SERVER, IID_IAccPropServices, &props)))
        return;
    m_props = static_cast<IAccPropServices*>(props);

    VARIANT polite;
    VariantInit(&polite);
    polite.vt = VT_I4;
    polite.lVal = kPolite;
    m_liveSetting = SUCCEEDED(
        m_props->SetHwndProp(display, static_cast<DWORD>(OBJID_CLIENT), CHILDID_SELF, kLiveSettingProperty, polite));

    // The fixed layout has no room for a label before the selector: it is
    // named by annotation, as is its edit field, which has the focus when
    // the selector has.
    m_named = SUCCEEDED(m_props->SetHwndPropStr(
        digits, static_cast<DWORD>(OBJID_CLIENT), CHILDID_SELF, PROPID_ACC_NAME, digitsName.c_str()));
    if (m_digitsEdit)
        m_props->SetHwndPropStr(
            m_digitsEdit, static_cast<DWORD>(OBJID_CLIENT), CHILDID_SELF, PROPID_ACC_NAME, digitsName.c_str());
}

void Accessibility::Clear()
{
    if (!m_props)
        return;
    MSAAPROPID live = kLiveSettingProperty;
    MSAAPROPID name = PROPID_ACC_NAME;
    if (m_liveSetting)
        m_props->ClearHwndProps(m_display, static_cast<DWORD>(OBJID_CLIENT), CHILDID_SELF, &live, 1);
    if (m_named) {
        m_props->ClearHwndProps(m_digits, static_cast<DWORD>(OBJID_CLIENT), CHILDID_SELF, &name, 1);
        if (m_digitsEdit)
            m_props->ClearHwndProps(m_digitsEdit, static_cast<DWORD>(OBJID_CLIENT), CHILDID_SELF, &name, 1);
    }
    m_props->Release();
    m_props = nullptr;
    m_liveSetting = m_named = false;
}

void Accessibility::LiveRegionChanged(HWND display)
{
    NotifyWinEvent(EVENT_OBJECT_LIVEREGIONCHANGED, display, OBJID_CLIENT, CHILDID_SELF);
}

void Accessibility::TextChanged(HWND window, LONG idObject)
{
    if (!PlatformRaisesNameChange())
        NotifyWinEvent(EVENT_OBJECT_NAMECHANGE, window, idObject, CHILDID_SELF);
}

bool Accessibility::Notify(HWND dialog, const std::wstring& text)
{
    static const HMODULE uia = LoadLibraryExW(L"uiautomationcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    static const auto hostProvider = Lookup<HostProviderFromHwnd>(uia, "UiaHostProviderFromHwnd");
    static const auto raise = Lookup<RaiseNotification>(uia, "UiaRaiseNotificationEvent");
    if (!hostProvider || !raise || text.empty())
        return false;
    IUnknown* provider = nullptr;
    if (FAILED(hostProvider(dialog, &provider)) || !provider)
        return false;
    BSTR said = SysAllocString(text.c_str());
    BSTR activity = SysAllocString(L"Kazune");
    const bool raised = SUCCEEDED(
        raise(provider, kNotificationKindOther, kNotificationProcessingImportantMostRecent, said, activity));
    SysFreeString(said);
    SysFreeString(activity);
    provider->Release();
    return raised;
}

} // namespace kazune
