# Authenticode signatures (Debian's osslsigncode) on tarn_velk.exe, the
# installer and the uninstaller inside it, when VELK_SIGN_CERT and
# VELK_SIGN_KEY name a PEM code-signing certificate (its chain after it) and
# its key at configure time. Without them nothing is signed.
set(VELK_SIGN_CERT "" CACHE FILEPATH "PEM code-signing certificate (and chain) for Authenticode")
set(VELK_SIGN_KEY "" CACHE FILEPATH "PEM private key of VELK_SIGN_CERT")
set(VELK_SIGN_TIMESTAMP_URL "" CACHE STRING
    "RFC 3161 time-stamp server (empty: none; the signature then verifies only while the certificate is valid)")
set(VELK_SIGN_SCRIPT "")
if(VELK_SIGN_CERT OR VELK_SIGN_KEY)
  if(NOT VELK_SIGN_CERT OR NOT VELK_SIGN_KEY)
    message(FATAL_ERROR "VELK_SIGN_CERT and VELK_SIGN_KEY go together")
  endif()
  find_program(OSSLSIGNCODE osslsigncode REQUIRED)
  # One command with the certificate baked in, for CMake and for makensis's
  # !finalize and !uninstfinalize alike.
  set(VELK_SIGN_SCRIPT ${PROJECT_BINARY_DIR}/sign-file.sh)
  set(timestamp "")
  if(VELK_SIGN_TIMESTAMP_URL)
    set(timestamp "-ts '${VELK_SIGN_TIMESTAMP_URL}'")
  endif()
  file(WRITE ${VELK_SIGN_SCRIPT}
       "#!/bin/sh\n# Signs one Windows file in place (made by CMake).\nset -e\n"
       "'${OSSLSIGNCODE}' sign -certs '${VELK_SIGN_CERT}' -key '${VELK_SIGN_KEY}' "
       "-n VelkListener -h sha256 ${timestamp} -in \"$1\" -out \"$1.signed\" >/dev/null\n"
       "mv -f \"$1.signed\" \"$1\"\n")
  file(CHMOD ${VELK_SIGN_SCRIPT} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
       GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  message(STATUS "Windows files are signed with ${VELK_SIGN_CERT}")
endif()
