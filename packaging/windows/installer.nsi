; The Windows installer of Kazune (かずね), in Japanese, for 64-bit Windows.
; tools/package-windows.sh builds it with makensis -INPUTCHARSET UTF8 and
; these definitions (absolute paths):
;   VERSION   the program's version, such as 1.0.0
;   STAGE     a folder holding kazune.exe, LICENSE.txt and CREDITS.txt (as
;             installed), license-page.txt (the licence page) and
;             kazune.ico (the program's own icon, taken from kazune.exe)
;   OUTFILE   the installer to write
;
; The user chooses an install for themselves alone (the default, and the
; silent install's) or for every user of the computer; /CurrentUser and
; /AllUsers on the command line choose as well, for the installer and for
; the uninstaller. A silent install: setup.exe /S [/AllUsers].

Target amd64-unicode
Unicode true
ManifestDPIAware true
SetCompressor /SOLID lzma

!ifndef VERSION | STAGE | OUTFILE
  !error "Define VERSION, STAGE and OUTFILE"
!endif

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Kazune"
!define SHORTCUT "$SMPROGRAMS\かずね.lnk"

Name "かずね"
OutFile "${OUTFILE}"
BrandingText "かずね ${VERSION}"

; Per-user by default: into the user's own programs folder
; (%LOCALAPPDATA%\Programs\Kazune) with no administrator's rights needed;
; for every user into Program Files\Kazune. An administrator is asked to
; elevate at the start, since the choice comes later.
!define MULTIUSER_EXECUTIONLEVEL Highest
!define MULTIUSER_MUI
!define MULTIUSER_INSTALLMODE_COMMANDLINE
!define MULTIUSER_INSTALLMODE_DEFAULT_CURRENTUSER
!define MULTIUSER_USE_PROGRAMFILES64
!define MULTIUSER_INSTALLMODE_INSTDIR "Kazune"
; A second install goes where the first one went, in the same mode.
!define MULTIUSER_INSTALLMODE_INSTDIR_REGISTRY_KEY "${UNINSTALL_KEY}"
!define MULTIUSER_INSTALLMODE_INSTDIR_REGISTRY_VALUENAME "InstallLocation"
!define MULTIUSER_INSTALLMODE_DEFAULT_REGISTRY_KEY "${UNINSTALL_KEY}"
!define MULTIUSER_INSTALLMODE_DEFAULT_REGISTRY_VALUENAME "InstallLocation"
!define MULTIUSER_INIT_TEXT_ALLUSERSNOTPOSSIBLE "このユーザー アカウントには、かずねをこのコンピューターのすべてのユーザーにインストールする権限がありません。"
!include MultiUser.nsh
!include MUI2.nsh
!include FileFunc.nsh

!define MUI_ICON "${STAGE}\kazune.ico"
!define MUI_UNICON "${STAGE}\kazune.ico"
!define MUI_ABORTWARNING

; The licences ask for no agreement: the page shows them, and Next goes on.
!define MUI_LICENSEPAGE_TEXT_TOP "かずねと、かずねの音声のライセンスです。"
!define MUI_LICENSEPAGE_TEXT_BOTTOM "この文書は、インストール先のフォルダーにも LICENSE.txt と CREDITS.txt として置かれます。$_CLICK"
!define MUI_LICENSEPAGE_BUTTON "$(^NextBtn)"
!insertmacro MUI_PAGE_LICENSE "${STAGE}\license-page.txt"
!insertmacro MULTIUSER_PAGE_INSTALLMODE
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "かずねを起動する"
!define MUI_FINISHPAGE_RUN_FUNCTION StartKazune
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "Japanese"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_JAPANESE} "ProductName" "かずね"
VIAddVersionKey /LANG=${LANG_JAPANESE} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_JAPANESE} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_JAPANESE} "FileDescription" "かずね ${VERSION} セットアップ"
VIAddVersionKey /LANG=${LANG_JAPANESE} "CompanyName" "Kazune developers"
VIAddVersionKey /LANG=${LANG_JAPANESE} "LegalCopyright" "Copyright (c) 2026 Kazune developers"

Function .onInit
  !insertmacro MULTIUSER_INIT
FunctionEnd

Function un.onInit
  !insertmacro MULTIUSER_UNINIT
FunctionEnd

; From the finish page: through Explorer, so that the program runs as the
; user, not with the installer's administrator's rights.
Function StartKazune
  Exec '"$WINDIR\explorer.exe" "$INSTDIR\kazune.exe"'
FunctionEnd

Section
  SetOutPath "$INSTDIR"
  File "${STAGE}\kazune.exe"
  File "${STAGE}\LICENSE.txt"
  File "${STAGE}\CREDITS.txt"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The Start menu entry, with the program's own icon.
  CreateShortcut "${SHORTCUT}" "$INSTDIR\kazune.exe" "" "$INSTDIR\kazune.exe" 0 \
    SW_SHOWNORMAL "" "そろばんの読み上げ算を耳で練習します"

  ; Listed among the installed programs, in HKCU for one user and in HKLM
  ; for all users (SHCTX follows the install mode). The uninstaller is told
  ; the mode, so that it cleans up the same place.
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayName" "かずね"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\kazune.exe,0"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "Publisher" "Kazune developers"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe" /$MultiUser.InstallMode'
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /$MultiUser.InstallMode /S'
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

; Removes exactly what the installer put in place. The folder goes only
; when nothing else is in it: it may be one the user chose.
Section "Uninstall"
  ; The program first: while it runs it cannot be removed, and the
  ; uninstaller then stops with everything still in place.
  retry:
  ClearErrors
  Delete "$INSTDIR\kazune.exe"
  ${If} ${Errors}
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
      "かずねが起動しています。かずねを終了してから [再試行] を押してください。" \
      /SD IDCANCEL IDRETRY retry
    Abort "かずねが起動しているため、アンインストールを中止しました。"
  ${EndIf}
  Delete "${SHORTCUT}"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\CREDITS.txt"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey SHCTX "${UNINSTALL_KEY}"
SectionEnd
