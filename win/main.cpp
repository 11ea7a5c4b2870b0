// Kazune for Windows: the program's entry.
#include "kazune_app.h"

#include <windows.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    kazune::CKAZUNEApp application;
    application.InitInstance();
    return 0;
}
