; The Windows installer: tarn_velk.exe and the service program beside it in
; Program Files, the service installed and started, an uninstaller registered.
; An existing installation is upgraded in place; the settings file, the logs
; and the static files are never replaced by the installer.
;
; makensis -DOUTFILE=<setup.exe> -DTARN_VELK_EXE=<tarn_velk.exe>
;          -DSERVICE_EXE=<VelkTranslatorService.exe> -DVERSION=<x.y.z> velk-listener.nsi
;
; Silent: setup.exe /S [/D=<folder>]; uninstall.exe /S [/PURGE] (/PURGE also
; removes settings, logs and static files).
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!include "LogicLib.nsh"
!include "FileFunc.nsh"

!define PRODUCT "VelkListener"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
; -DSIGN_CMD=<command>: Authenticode-signs the uninstaller and the installer
; (the command gets the file's path).
!ifdef SIGN_CMD
  !uninstfinalize '"${SIGN_CMD}" "%1"'
  !finalize '"${SIGN_CMD}" "%1"'
!endif
InstallDir "$PROGRAMFILES64\${PRODUCT}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${PRODUCT} installer"
VIAddVersionKey "LegalCopyright" "VelkListener maintainers"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; Runs one command word of the installed program and logs its output.
!macro VelkCommand word
  nsExec::ExecToLog '"$INSTDIR\tarn_velk.exe" ${word}'
  Pop $0
  DetailPrint "tarn_velk ${word}: $0"
!macroend

Function .onInit
  SetRegView 64
  ; An earlier installation is upgraded where it is, unless /D says otherwise.
  ReadRegStr $0 HKLM "${UNINST_KEY}" "InstallLocation"
  ${If} $0 != ""
  ${AndIf} $INSTDIR == "$PROGRAMFILES64\${PRODUCT}"
    StrCpy $INSTDIR $0
  ${EndIf}
FunctionEnd

; A service reported stopped may still be ending, and Windows keeps a running
; program's file: try its deletion for up to a minute (under Wine a stopped
; service's process was seen to take over 30 s to end). Both the installer
; (an upgrade replaces the programs) and the uninstaller need it.
!macro DeleteWhenFreeFunction prefix
Function ${prefix}DeleteWhenFree
  Exch $0
  Push $1
  StrCpy $1 0
  retry:
    ClearErrors
    Delete "$0"
    IfErrors 0 done
    IntOp $1 $1 + 1
    IntCmp $1 300 done
    Sleep 200
    Goto retry
  done:
  Pop $1
  Pop $0
FunctionEnd
!macroend
!insertmacro DeleteWhenFreeFunction ""
!insertmacro DeleteWhenFreeFunction "un."

Section "Install"
  SetRegView 64
  SetOutPath "$INSTDIR"
  ; An upgrade: the running service holds its program open; stop and remove
  ; it before the files are replaced.
  ${If} ${FileExists} "$INSTDIR\tarn_velk.exe"
    !insertmacro VelkCommand stop
    !insertmacro VelkCommand remove
    Push "$INSTDIR\VelkTranslatorService.exe"
    Call DeleteWhenFree
    Push "$INSTDIR\tarn_velk.exe"
    Call DeleteWhenFree
  ${EndIf}
  File "/oname=tarn_velk.exe" "${TARN_VELK_EXE}"
  File "/oname=VelkTranslatorService.exe" "${SERVICE_EXE}"
  ; The root folder; its settings file is written by the service on its
  ; first start and belongs to the administrator from then on.
  CreateDirectory "$INSTDIR\tarnhttp"

  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINST_KEY}" "Publisher" "VelkListener maintainers"
  WriteRegStr HKLM "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoRepair" 1

  !insertmacro VelkCommand install
  ${If} $0 != 0
    SetErrorLevel 2
    Abort "tarn_velk install failed ($0)"
  ${EndIf}
  ; Recovery: a service that dies is started again after 60 s (three times
  ; within a day); otherwise it would stay stopped until the next boot.
  nsExec::ExecToLog '"$SYSDIR\sc.exe" failure ${PRODUCT} reset= 86400 actions= restart/60000/restart/60000/restart/60000'
  Pop $0
  DetailPrint "sc failure: $0"
  !insertmacro VelkCommand start
  ${If} $0 != 0
    SetErrorLevel 2
    Abort "tarn_velk start failed ($0)"
  ${EndIf}
SectionEnd

Section "Uninstall"
  SetRegView 64
  !insertmacro VelkCommand stop
  !insertmacro VelkCommand remove
  Push "$INSTDIR\VelkTranslatorService.exe"
  Call un.DeleteWhenFree
  Push "$INSTDIR\tarn_velk.exe"
  Call un.DeleteWhenFree
  Delete "$INSTDIR\uninstall.exe"
  RMDir /r "$INSTDIR\tarnhttp\temprpt"

  ${GetParameters} $1
  ClearErrors
  ${GetOptions} $1 "/PURGE" $2
  ${IfNot} ${Errors}
    RMDir /r "$INSTDIR\tarnhttp"
  ${ElseIfNot} ${Silent}
    MessageBox MB_YESNO|MB_ICONQUESTION "Also remove the settings, logs and static files in $INSTDIR\tarnhttp?" /SD IDNO IDNO keep
      RMDir /r "$INSTDIR\tarnhttp"
    keep:
  ${EndIf}
  ; Only when nothing is left in them.
  RMDir "$INSTDIR\tarnhttp"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINST_KEY}"
SectionEnd
