; The first installation of BrelliumCalc for one user: Setup.exe, made by scripts/windows-setup
; with makensis. It installs the shipped folder into %LOCALAPPDATA%\BrelliumCalc (or the folder
; given with /D=) without administrator rights, makes the Start-menu and desktop shortcuts,
; registers the uninstaller for the user and writes it (uninstall.exe) into the folder.
;
; scripts/windows-setup defines:
;   VERSION        the client version of the shipped folder ("1.0.68")
;   PRODUCT_VERSION  the same as four numbers ("1.0.68.0")
;   PUBLISHER      the name Settings -> Apps shows
;   STAGE          the signed copy of the shipped folder
;   ITEMS          an include file removing the folder's own top-level items ("items.nsh")
;   OUTFILE        the Setup program to write
;   UNINSTALLER_COPY  where the signed uninstaller is also copied (the MSI carries it)
;   UPGRADE_CODE   the MSI's upgrade code (installer/make_wxs.py)
;   SIGN           (optional) a command signing the file it is given in place
Unicode true
Target amd64-unicode
RequestExecutionLevel user
ManifestDPIAware true
SetCompressor /SOLID lzma

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"

!define APP_NAME "澈岚计算软件"
!define LAUNCHER "brellium_launcher.exe"
!define MUTEX "Local\QRVX_BrelliumCalc_Launcher"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\BrelliumCalc"
!define SYNCHRONIZE 0x00100000

Name "${APP_NAME}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\BrelliumCalc"
; A second run installs where the first one did.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${APP_NAME} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${PRODUCT_VERSION}"
VIFileVersion "${PRODUCT_VERSION}"

!ifdef SIGN
  ; The uninstaller is signed before it goes into Setup.exe; the MSI carries the same file.
  !uninstfinalize '"${SIGN}" "%1"'
!endif
!uninstfinalize 'cp "%1" "${UNINSTALLER_COPY}"'

!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\${LAUNCHER}"
!define MUI_FINISHPAGE_RUN_TEXT "立即启动${APP_NAME}"
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "SimpChinese"

VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "ProductName" "${APP_NAME}"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "FileDescription" "${APP_NAME} 安装程序"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "LegalCopyright" "${PUBLISHER}"

; While a launcher runs in this session (its single-instance mutex exists), its files may be in
; use and an update may be under way: Setup and the uninstaller refuse with a Chinese message
; (also in silent mode, where it is not shown) and end with 2.
!macro REFUSE_WHILE_RUNNING WHAT
  System::Call 'kernel32::OpenMutexW(i ${SYNCHRONIZE}, i 0, w "${MUTEX}") p .r0'
  ${If} $0 P<> 0
    System::Call 'kernel32::CloseHandle(p r0)'
    MessageBox MB_OK|MB_ICONEXCLAMATION "${APP_NAME}正在运行。$\r$\n$\r$\n请先关闭${APP_NAME}，再${WHAT}。" /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
!macroend

Function .onInit
  !insertmacro REFUSE_WHILE_RUNNING "运行安装程序"
FunctionEnd

Section "Install"
  ; The directory page may have taken long: ask again just before anything is written.
  !insertmacro REFUSE_WHILE_RUNNING "运行安装程序"
  SetOutPath "$INSTDIR"
  ; Installing over an existing client replaces the shipped items; the state directory
  ; (.launcher: downloads, backups, log) and every other file in the folder stay.
  File /r "${STAGE}/*"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortCut "$SMPROGRAMS\${APP_NAME}.lnk" "$INSTDIR\${LAUNCHER}" "" "$INSTDIR\${LAUNCHER}" 0
  CreateShortCut "$DESKTOP\${APP_NAME}.lnk" "$INSTDIR\${LAUNCHER}" "" "$INSTDIR\${LAUNCHER}" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP_NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${LAUNCHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

Function un.onInit
  ; Run by the MSI's removal (/MSI={its product code}): when another version of the MSI is
  ; registered, this removal is the second half of a major upgrade, whose newer files are in
  ; place already: the state directory, the updates and the user's files stay, and nothing is
  ; refused. (Windows Installer says so in UPGRADINGPRODUCTCODE too, but wine's does not pass it.)
  ${GetOptions} $CMDLINE "/MSI=" $2
  ${IfNot} ${Errors}
    StrCpy $2 $2 38
    StrCpy $3 0
    ${Do}
      System::Call 'msi::MsiEnumRelatedProductsW(w "${UPGRADE_CODE}", i 0, i r3, w .r4) i .r5'
      ${IfThen} $5 != 0 ${|} ${ExitDo} ${|}
      ${If} $4 != $2
        SetErrorLevel 0
        Quit
      ${EndIf}
      IntOp $3 $3 + 1
    ${Loop}
  ${EndIf}
  !insertmacro REFUSE_WHILE_RUNNING "卸载"
FunctionEnd

; One line per item in the details list, not one per file (Tcl/Tk's library alone has hundreds).
!macro REMOVE_ITEM NAME
  ${If} ${FileExists} "$INSTDIR\${NAME}"
    DetailPrint "删除：$INSTDIR\${NAME}"
    SetDetailsPrint none
    RMDir /r "$INSTDIR\${NAME}"
    Delete "$INSTDIR\${NAME}"
    SetDetailsPrint lastused
  ${EndIf}
!macroend

; Removes what Setup and the launcher's updates put into the folder: the shipped items (the
; launcher, the runtime, Tcl/Tk, Lib\), every item an update installs, the state directory
; (downloads, staging, backups, log, journal) and the shortcuts. Every other file stays, and the
; user is told which folder still holds them.
Section "Uninstall"
  ; Run in place by the MSI (_?=[INSTALLDIR]), the folder comes with a trailing backslash.
  StrCpy $1 "$INSTDIR" "" -1
  ${If} $1 == "\"
    StrCpy $INSTDIR "$INSTDIR" -1
  ${EndIf}

  !include "${ITEMS}"
  ; The items the launcher's updates install and remove (launcher/install/install_package.h).
  !insertmacro REMOVE_ITEM "brellium_app"
  !insertmacro REMOVE_ITEM "资料"
  !insertmacro REMOVE_ITEM "validation"
  !insertmacro REMOVE_ITEM "run_app.py"
  !insertmacro REMOVE_ITEM "version.json"
  !insertmacro REMOVE_ITEM "README_PYTHON.md"
  !insertmacro REMOVE_ITEM "launcher.py"
  !insertmacro REMOVE_ITEM "brellium_launcher.exe"
  !insertmacro REMOVE_ITEM "START_WINDOWS.bat"
  !insertmacro REMOVE_ITEM "TEST_INSTRUCTIONS.txt"
  !insertmacro REMOVE_ITEM "DIAGNOSE_START.bat"
  !insertmacro REMOVE_ITEM "launcher_debug.log"
  ; The launcher's state directory: only the launcher writes there.
  !insertmacro REMOVE_ITEM ".launcher"

  Delete "$SMPROGRAMS\${APP_NAME}.lnk"
  Delete "$DESKTOP\${APP_NAME}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  ${If} ${FileExists} "$INSTDIR\*"
    DetailPrint "保留了您自己的文件：$INSTDIR"
    MessageBox MB_OK|MB_ICONINFORMATION "${APP_NAME}已卸载。$\r$\n$\r$\n文件夹中您自己的文件没有删除，仍在：$\r$\n$INSTDIR" /SD IDOK
  ${EndIf}
SectionEnd
