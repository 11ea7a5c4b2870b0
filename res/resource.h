// Identifiers of Kazune's Windows resources and of the dialog's controls,
// shared by the resource script and the program.
#pragma once

#define IDD_KAZUNE_DIALOG 103
#define IDR_MAINFRAME 128
#define IDC_START 1000
#define IDC_AGAIN 1001
#define IDC_DISPLAY 1002
#define IDC_DIGITS 1003
