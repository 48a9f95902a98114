; The KAVRO tool set's installer for 64-bit Windows.
;
; Built by make-installer.sh, which lays out the files to install in a folder (STAGE) and writes
; the list the uninstaller deletes (FILELIST):
;   makensis -DVERSION=6.25.301.1 -DFILEVERSION=6.25.301.1 -DSTAGE=folder -DFILELIST=files.nsh
;            -DOUTFILE=setup.exe kavro-setup.nsi
; (FILEVERSION: VERSION in the four numbers a version resource has.)
;
; Layout: the windowed programs with everything they load at the top of the installation folder,
; the command-line tools with copies of the board libraries and the runtime in bin\ (the folder
; that goes into the PATH, so that no Qt library lands there), the example scenarios in
; scenarios\.
;
; Per machine into Program Files when run with administrator rights, else per user into the
; user's programs folder. Command line:
;   /S               silent
;   /D=FOLDER        the installation folder (last on the line, unquoted, as NSIS wants it)
;   /AllUsers        per machine (needs administrator rights); /CurrentUser: per user
;   /AddToPath       add the command-line tools' folder to the PATH; /NoPath: do not. Without
;                    either, an upgrade keeps what the installed version chose, else no.
; The uninstaller: /S silent, keeping the users' settings; /RemoveSettings removes them too.
;
; The users' settings are never the installer's: the testers' KAVRO.cfg in
; %LOCALAPPDATA%\KAVROApp_Net, _COM and _PCIE, and the virtual board's language in
; HKCU\Software\Vastrel\KAVROVirtualBoard_Network. An installed version (a newer one after a
; question, which /S answers yes) is first removed by its own uninstaller, silently, which
; leaves them.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
ManifestDPIAware true

!ifndef VERSION | FILEVERSION | STAGE | FILELIST | OUTFILE
  !error "make-installer.sh passes VERSION, FILEVERSION, STAGE, FILELIST and OUTFILE"
!endif

!define PRODUCT "KAVRO tool set"
!define PUBLISHER "Vastrel"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\KAVROToolSet"
!define MACHINE_ENV_KEY "SYSTEM\CurrentControlSet\Control\Session Manager\Environment"
!define USER_ENV_KEY "Environment"
!define BOARD_SETTINGS_KEY "Software\Vastrel\KAVROVirtualBoard_Network"
!define MENU "$SMPROGRAMS\${PRODUCT}"
!define TOOLS_MENU "$SMPROGRAMS\${PRODUCT}\Command-line tools"
!if /FileExists "${STAGE}\bin\kavro-modbus.exe"
  !define TOOLS "kavro-test, kavro-board-host and kavro-modbus"
!else
  !define TOOLS "kavro-test and kavro-board-host"
!endif
; The longest value NSIS's variables hold; a longer PATH is not touched.
!define /math PATH_MAX ${NSIS_MAX_STRLEN} - 1

Name "${PRODUCT}"
Caption "${PRODUCT} ${VERSION} Setup"
UninstallCaption "${PRODUCT} ${VERSION} Uninstall"
OutFile "${OUTFILE}"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${FILEVERSION}"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Copyright 2026 ${PUBLISHER}"

!define MULTIUSER_EXECUTIONLEVEL Highest
!define MULTIUSER_MUI
!define MULTIUSER_INSTALLMODE_COMMANDLINE
!define MULTIUSER_USE_PROGRAMFILES64
!define MULTIUSER_INSTALLMODE_INSTDIR "${PRODUCT}"
; An earlier installation decides the mode (per user if only the user has one) ...
!define MULTIUSER_INSTALLMODE_DEFAULT_REGISTRY_KEY "${UNINST_KEY}"
!define MULTIUSER_INSTALLMODE_DEFAULT_REGISTRY_VALUENAME "InstallLocation"
; ... and, whenever the mode is set, its folder and its PATH choice.
!define MULTIUSER_INSTALLMODE_FUNCTION EarlierInstallation
!include MultiUser.nsh
!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include WordFunc.nsh
!include WinMessages.nsh
!include Sections.nsh

Var CommandLineDir   ; /D=, which the install mode's default must not override
Var PathKey          ; the environment key of this installation's mode
Var PathValue
Var PathState        ; "ok", "missing" or "unsafe" (too long for NSIS, or not text)

!define MUI_ICON "${__FILEDIR__}\..\..\resources\images\KVIO.ico"
!define MUI_UNICON "${__FILEDIR__}\..\..\resources\images\KVIO.ico"
!define MUI_ABORTWARNING
!define MUI_WELCOMEPAGE_TITLE "${PRODUCT} ${VERSION}"
!if /FileExists "${STAGE}\KAVROApp_Net.exe"
  !define CONTENTS "the card testers for network, serial-port and PCIe cards, the virtual \
board, the board libraries, and the command-line tools ${TOOLS}"
!else
  !define CONTENTS "the board libraries and the command-line tools ${TOOLS}"
!endif
!define MUI_WELCOMEPAGE_TEXT "This installs the KAVRO tool set: ${CONTENTS}.$\r$\n$\r$\nAn \
earlier version is replaced; your settings stay as they are.$\r$\n$\r$\n$_CLICK"
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_LICENSE "${STAGE}\licence.txt"
!insertmacro MULTIUSER_PAGE_INSTALLMODE
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_SHOWREADME "$INSTDIR\README.txt"
!define MUI_FINISHPAGE_SHOWREADME_NOTCHECKED
!insertmacro MUI_PAGE_FINISH

!define MUI_COMPONENTSPAGE_TEXT_TOP "The KAVRO tool set will be removed from $INSTDIR. Your \
settings stay unless you tick them."
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

; --- The PATH: read, added to and taken from without ever writing back a cut value. ---------

; $PathKey for the mode: the machine's environment or the user's, both under SHCTX.
!macro PATH_FUNCTIONS UN
Function ${UN}ReadPath
  ${If} $MultiUser.InstallMode == "AllUsers"
    StrCpy $PathKey "${MACHINE_ENV_KEY}"
  ${Else}
    StrCpy $PathKey "${USER_ENV_KEY}"
  ${EndIf}
  ClearErrors
  ReadRegStr $PathValue SHCTX $PathKey "Path"
  ${IfNot} ${Errors}
    StrLen $0 $PathValue
    ; A value as long as the variable may have been cut.
    ${If} $0 >= ${PATH_MAX}
      StrCpy $PathState "unsafe"
    ${Else}
      StrCpy $PathState "ok"
    ${EndIf}
    Return
  ${EndIf}
  ; Read nothing: either there is no such value, or there is one that NSIS cannot hold (longer
  ; than its variables, or not a string). Only the first may be written.
  StrCpy $PathValue ""
  StrCpy $PathState "missing"
  StrCpy $1 0
  ${Do}
    ClearErrors
    EnumRegValue $0 SHCTX $PathKey $1
    ${If} ${Errors}
    ${OrIf} $0 == ""
      ${Break}
    ${EndIf}
    ${If} $0 == "Path"
      StrCpy $PathState "unsafe"
      ${Break}
    ${EndIf}
    IntOp $1 $1 + 1
  ${Loop}
FunctionEnd

; Takes the folder on the stack; leaves $PathValue without any entry naming it (with or without
; a trailing backslash; NSIS compares without case, as Windows does) and pushes how many
; entries it took out. Every other entry, empty ones too, stays as it was, in its place.
Function ${UN}PathWithout
  Exch $R0 ; the folder
  Push $R1 ; the result
  Push $R2 ; the current entry
  Push $R3 ; a character
  Push $R4 ; position
  Push $R5 ; entries taken out
  Push $R6 ; entries kept
  StrCpy $R1 ""
  StrCpy $R2 ""
  StrCpy $R4 0
  StrCpy $R5 0
  StrCpy $R6 0
  ${Do}
    StrCpy $R3 $PathValue 1 $R4
    ${If} $R3 == ";"
    ${OrIf} $R3 == ""
      ${If} $R2 == $R0
      ${OrIf} $R2 == "$R0\"
        IntOp $R5 $R5 + 1
      ${Else}
        ${If} $R6 > 0
          StrCpy $R1 "$R1;"
        ${EndIf}
        StrCpy $R1 "$R1$R2"
        IntOp $R6 $R6 + 1
      ${EndIf}
      StrCpy $R2 ""
      ${If} $R3 == ""
        ${Break}
      ${EndIf}
    ${Else}
      StrCpy $R2 "$R2$R3"
    ${EndIf}
    IntOp $R4 $R4 + 1
  ${Loop}
  StrCpy $PathValue $R1
  StrCpy $R0 $R5
  Pop $R6
  Pop $R5
  Pop $R4
  Pop $R3
  Pop $R2
  Pop $R1
  Exch $R0
FunctionEnd

Function ${UN}PathChanged
  ; Programs started afterwards (Explorer's among them) see the new value.
  SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
FunctionEnd
!macroend
!insertmacro PATH_FUNCTIONS ""
!insertmacro PATH_FUNCTIONS "un."

Function AddToolsToPath
  Call ReadPath
  ${If} $PathState == "unsafe"
    DetailPrint "The PATH is too long to be changed safely here: left as it was."
    MessageBox MB_OK|MB_ICONEXCLAMATION "The PATH is longer than this installer can change \
safely, so it was left as it was. To run the command-line tools from any folder, add \
$\"$INSTDIR\bin$\" to it yourself." /SD IDOK
    Return
  ${EndIf}
  StrCpy $2 $PathValue
  Push "$INSTDIR\bin"
  Call PathWithout
  Pop $0
  ${If} $0 > 0
    DetailPrint "The PATH already holds $INSTDIR\bin."
    Return
  ${EndIf}
  StrCpy $PathValue $2
  StrLen $0 $PathValue
  StrLen $1 "$INSTDIR\bin;"
  IntOp $0 $0 + $1
  ${If} $0 >= ${PATH_MAX}
    DetailPrint "The PATH would grow too long to be changed safely here: left as it was."
    MessageBox MB_OK|MB_ICONEXCLAMATION "The PATH would grow longer than this installer can \
write safely, so it was left as it was. To run the command-line tools from any folder, add \
$\"$INSTDIR\bin$\" to it yourself." /SD IDOK
    Return
  ${EndIf}
  ; At the end; a value that ends in ";" keeps doing so.
  ${If} $PathValue == ""
    StrCpy $PathValue "$INSTDIR\bin"
  ${Else}
    StrCpy $0 $PathValue 1 -1
    ${If} $0 == ";"
      StrCpy $PathValue "$PathValue$INSTDIR\bin;"
    ${Else}
      StrCpy $PathValue "$PathValue;$INSTDIR\bin"
    ${EndIf}
  ${EndIf}
  WriteRegExpandStr SHCTX $PathKey "Path" $PathValue
  Call PathChanged
  DetailPrint "Added $INSTDIR\bin to the PATH."
FunctionEnd

Function un.RemoveToolsFromPath
  Call un.ReadPath
  ${If} $PathState == "missing"
    Return
  ${EndIf}
  ${If} $PathState == "unsafe"
    DetailPrint "The PATH is too long to be changed safely here: $INSTDIR\bin left in it."
    MessageBox MB_OK|MB_ICONEXCLAMATION "The PATH is longer than this uninstaller can change \
safely, so it was left as it was. Take $\"$INSTDIR\bin$\" out of it yourself." /SD IDOK
    Return
  ${EndIf}
  Push "$INSTDIR\bin"
  Call un.PathWithout
  Pop $0
  ${If} $0 = 0
    Return
  ${EndIf}
  ${If} $PathValue == ""
    DeleteRegValue SHCTX $PathKey "Path"
  ${Else}
    WriteRegExpandStr SHCTX $PathKey "Path" $PathValue
  ${EndIf}
  Call un.PathChanged
  DetailPrint "Took $INSTDIR\bin out of the PATH."
FunctionEnd

; --- Installing. ---------------------------------------------------------------------------

Section "KAVRO tool set" SecMain
  SectionIn RO
  Call RemoveEarlierVersion
  SetOutPath "$INSTDIR"
  File /r "${STAGE}\*"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; Shortcuts open in the user's own folder, not in Program Files.
  SetOutPath "$PROFILE"
  CreateDirectory "${MENU}"
  !if /FileExists "${STAGE}\KAVROApp_Net.exe"
    CreateShortcut "${MENU}\KAVRO Card Tester (network).lnk" "$INSTDIR\KAVROApp_Net.exe"
  !endif
  !if /FileExists "${STAGE}\KAVROApp_COM.exe"
    CreateShortcut "${MENU}\KAVRO Card Tester (serial port).lnk" "$INSTDIR\KAVROApp_COM.exe"
  !endif
  !if /FileExists "${STAGE}\KAVROApp_PCIE.exe"
    CreateShortcut "${MENU}\KAVRO Card Tester (PCIe).lnk" "$INSTDIR\KAVROApp_PCIE.exe"
  !endif
  !if /FileExists "${STAGE}\KAVROVirtualBoard_Net.exe"
    CreateShortcut "${MENU}\KAVRO Virtual Board.lnk" "$INSTDIR\KAVROVirtualBoard_Net.exe"
  !endif
  CreateShortcut "${MENU}\README.lnk" "$INSTDIR\README.txt"
  CreateDirectory "${TOOLS_MENU}"
  CreateShortcut "${TOOLS_MENU}\KAVRO command prompt.lnk" "$SYSDIR\cmd.exe" \
    '/k set "PATH=$INSTDIR\bin;%PATH%"' "$SYSDIR\cmd.exe" 0
  CreateShortcut "${TOOLS_MENU}\Command-line tools folder.lnk" "$INSTDIR\bin"
  CreateShortcut "${TOOLS_MENU}\Example scenarios.lnk" "$INSTDIR\scenarios"
  SetOutPath "$INSTDIR"
SectionEnd

Section /o "Add to the PATH" SecPath
  Call AddToolsToPath
  WriteRegDWORD SHCTX "${UNINST_KEY}" "AddedToPath" 1
SectionEnd

; The programs list's entry, written last so that its size counts everything.
Section "-Programs list"
  WriteRegStr SHCTX "${UNINST_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr SHCTX "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr SHCTX "${UNINST_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr SHCTX "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  !if /FileExists "${STAGE}\KAVROApp_Net.exe"
    WriteRegStr SHCTX "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\KAVROApp_Net.exe"
  !else
    WriteRegStr SHCTX "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\uninstall.exe"
  !endif
  WriteRegStr SHCTX "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr SHCTX "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD SHCTX "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD SHCTX "${UNINST_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD SHCTX "${UNINST_KEY}" "EstimatedSize" $0
SectionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecMain} "The programs, the board libraries, the \
command-line tools, the example scenarios and the Start menu's shortcuts."
  !insertmacro MUI_DESCRIPTION_TEXT ${SecPath} "The command-line tools' folder into the PATH: \
${TOOLS} run in any command prompt."
!insertmacro MUI_FUNCTION_DESCRIPTION_END

; The installed version's uninstaller, silent (so keeping the settings), in its own folder.
Function RemoveEarlierVersion
  ReadRegStr $0 SHCTX "${UNINST_KEY}" "InstallLocation"
  ${If} $0 == ""
  ${OrIfNot} ${FileExists} "$0\uninstall.exe"
    Return
  ${EndIf}
  ReadRegStr $1 SHCTX "${UNINST_KEY}" "DisplayVersion"
  DetailPrint "Removing version $1 from $0; the settings stay."
  ClearErrors
  ExecWait '"$0\uninstall.exe" /S _?=$0' $2
  ${If} ${Errors}
  ${OrIf} $2 != 0
    MessageBox MB_OK|MB_ICONSTOP "Version $1 in $0 could not be removed completely. Close the \
KAVRO programs and run this setup again." /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
  ; Run in place, it cannot delete itself.
  Delete "$0\uninstall.exe"
  RMDir "$0"
FunctionEnd

; Called whenever the install mode is set: the folder of an installation in that mode, and its
; PATH choice, become the defaults.
Function EarlierInstallation
  ReadRegStr $0 SHCTX "${UNINST_KEY}" "InstallLocation"
  ${If} $0 != ""
    StrCpy $INSTDIR $0
  ${EndIf}
  ReadRegDWORD $0 SHCTX "${UNINST_KEY}" "AddedToPath"
  ${If} $0 = 1
    !insertmacro SelectSection ${SecPath}
  ${Else}
    !insertmacro UnselectSection ${SecPath}
  ${EndIf}
FunctionEnd

Function .onInit
  StrCpy $CommandLineDir $INSTDIR
  !insertmacro MULTIUSER_INIT
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/AddToPath" $R1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${SecPath}
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/NoPath" $R1
  ${IfNot} ${Errors}
    !insertmacro UnselectSection ${SecPath}
  ${EndIf}
  ${If} $CommandLineDir != ""
    StrCpy $INSTDIR $CommandLineDir
  ${EndIf}
  ReadRegStr $0 SHCTX "${UNINST_KEY}" "DisplayVersion"
  ${If} $0 != ""
    ${VersionCompare} $0 "${VERSION}" $1
    ${If} $1 = 1
      MessageBox MB_YESNO|MB_ICONQUESTION "Version $0, newer than this one, is installed. \
Replace it with ${VERSION}?" /SD IDYES IDYES +2
      Quit
    ${EndIf}
  ${EndIf}
FunctionEnd

; --- Uninstalling. -------------------------------------------------------------------------

Section "un.KAVRO tool set" UnSecMain
  SectionIn RO
  ReadRegDWORD $0 SHCTX "${UNINST_KEY}" "AddedToPath"
  ${If} $0 = 1
    Call un.RemoveToolsFromPath
  ${EndIf}

  Delete "${MENU}\KAVRO Card Tester (network).lnk"
  Delete "${MENU}\KAVRO Card Tester (serial port).lnk"
  Delete "${MENU}\KAVRO Card Tester (PCIe).lnk"
  Delete "${MENU}\KAVRO Virtual Board.lnk"
  Delete "${MENU}\README.lnk"
  Delete "${TOOLS_MENU}\KAVRO command prompt.lnk"
  Delete "${TOOLS_MENU}\Command-line tools folder.lnk"
  Delete "${TOOLS_MENU}\Example scenarios.lnk"
  RMDir "${TOOLS_MENU}"
  RMDir "${MENU}"

  ; Exactly the files installed: anything the user put into the folder stays, and so does the
  ; folder then.
  ClearErrors
  !include "${FILELIST}"
  ${If} ${Errors}
    DetailPrint "Some files are in use and were left; close the KAVRO programs and try again."
    SetErrorLevel 2
  ${EndIf}
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"

  DeleteRegKey SHCTX "${UNINST_KEY}"
  ${If} $MultiUser.InstallMode == "CurrentUser"
    ; Made by the first per-user installation, if empty now: the user's programs folder, and
    ; the key of the user's programs list.
    ${GetParent} $INSTDIR $0
    GetKnownFolderPath $1 {5CD7AEE2-2219-4A67-B85D-6C9CE15660CB}
    ${If} $0 == $1
    ${OrIf} $0 == "$LOCALAPPDATA\Programs"
      RMDir $0
    ${EndIf}
    DeleteRegKey /ifempty HKCU "Software\Microsoft\Windows\CurrentVersion\Uninstall"
  ${EndIf}
SectionEnd

Section /o "un.Your settings" UnSecSettings
  ; The current user's, wherever the programs were installed.
  SetShellVarContext current
  Delete "$LOCALAPPDATA\KAVROApp_Net\KAVRO.cfg"
  RMDir "$LOCALAPPDATA\KAVROApp_Net"
  Delete "$LOCALAPPDATA\KAVROApp_COM\KAVRO.cfg"
  RMDir "$LOCALAPPDATA\KAVROApp_COM"
  Delete "$LOCALAPPDATA\KAVROApp_PCIE\KAVRO.cfg"
  RMDir "$LOCALAPPDATA\KAVROApp_PCIE"
  DeleteRegKey HKCU "${BOARD_SETTINGS_KEY}"
  DeleteRegKey /ifempty HKCU "Software\Vastrel"
  ${If} $MultiUser.InstallMode == "AllUsers"
    SetShellVarContext all
  ${EndIf}
SectionEnd

!insertmacro MUI_UNFUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${UnSecMain} "The programs, the shortcuts, the PATH entry \
and the programs list's entry."
  !insertmacro MUI_DESCRIPTION_TEXT ${UnSecSettings} "Your settings: the testers' KAVRO.cfg and \
the virtual board's language. Other users' settings stay."
!insertmacro MUI_UNFUNCTION_DESCRIPTION_END

Function un.onInit
  !insertmacro MULTIUSER_UNINIT
  ; The mode is where this copy was installed, whatever the rights suggest.
  ReadRegStr $0 HKLM "${UNINST_KEY}" "InstallLocation"
  ${If} $0 == $INSTDIR
    ${If} $MultiUser.Privileges != "Admin"
    ${AndIf} $MultiUser.Privileges != "Power"
      MessageBox MB_OK|MB_ICONSTOP "The KAVRO tool set was installed for all users; removing it \
needs administrator rights." /SD IDOK
      SetErrorLevel 740
      Quit
    ${EndIf}
    Call un.MultiUser.InstallMode.AllUsers
  ${Else}
    Call un.MultiUser.InstallMode.CurrentUser
  ${EndIf}
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/RemoveSettings" $R1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${UnSecSettings}
  ${EndIf}
FunctionEnd
