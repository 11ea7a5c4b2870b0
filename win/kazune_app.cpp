#include "kazune_app.h"

#include "kazune_dlg.h"
#include "windows_output.h"

#include <windows.h>

#include <commctrl.h>

namespace kazune {

bool CKAZUNEApp::InitInstance()
{
    INITCOMMONCONTROLSEX controls {};
    controls.dwSize = sizeof controls;
    controls.dwICC = ICC_WIN95_CLASSES;
    InitCommonControlsEx(&controls);

    // The dialog's result is not looked at: however it closes, the program
    // ends.
    CKAZUNEDlg dialog(MakeWindowsOutput);
    dialog.DoModal();
    return false;
}

} // namespace kazune
