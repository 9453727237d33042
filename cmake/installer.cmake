# The Windows installer (`cmake --build <windows tree> --target installer`):
# NSIS's makensis runs on the build machine and packs the cross-built
# executable. The program that "install" registers as the service is, unless
# VELK_SERVICE_EXE names another one, the service executable itself (started
# by the service manager it runs in service mode).
set(VELK_SERVICE_EXE "" CACHE FILEPATH "VelkTranslatorService.exe to ship (default: tarn_velk.exe itself)")
find_program(MAKENSIS makensis)
if(MAKENSIS)
  if(VELK_SERVICE_EXE)
    set(service_exe ${VELK_SERVICE_EXE})
  else()
    set(service_exe $<TARGET_FILE:tarn_velk>)
  endif()
  set(setup ${PROJECT_BINARY_DIR}/velk-listener-${PROJECT_VERSION}-win64.exe)
  # With a signing certificate (cmake/signing.cmake) makensis signs the
  # uninstaller it embeds and the installer it writes.
  set(sign_define "")
  if(VELK_SIGN_SCRIPT)
    set(sign_define -DSIGN_CMD=${VELK_SIGN_SCRIPT})
  endif()
  add_custom_command(OUTPUT ${setup}
    COMMAND ${MAKENSIS} -V2 -DOUTFILE=${setup} -DTARN_VELK_EXE=$<TARGET_FILE:tarn_velk>
            -DSERVICE_EXE=${service_exe} -DVERSION=${PROJECT_VERSION} ${sign_define}
            ${PROJECT_SOURCE_DIR}/packaging/windows/velk-listener.nsi
    DEPENDS tarn_velk ${PROJECT_SOURCE_DIR}/packaging/windows/velk-listener.nsi
    VERBATIM)
  add_custom_target(installer DEPENDS ${setup})
endif()

# The Windows Installer package beside it (msitools' wixl): the same two
# programs, the service installed, started, stopped and removed by Windows
# Installer itself. Signed like the installer when a certificate is named.
find_program(WIXL wixl)
if(WIXL)
  if(VELK_SERVICE_EXE)
    set(msi_service_exe ${VELK_SERVICE_EXE})
  else()
    set(msi_service_exe $<TARGET_FILE:tarn_velk>)
  endif()
  set(msi ${PROJECT_BINARY_DIR}/velk-listener-${PROJECT_VERSION}-win64.msi)
  # wixl takes its sources relative to the working folder only.
  set(msi_files ${PROJECT_BINARY_DIR}/msi-files)
  set(msi_sign "")
  if(VELK_SIGN_SCRIPT)
    set(msi_sign COMMAND ${VELK_SIGN_SCRIPT} ${msi})
  endif()
  add_custom_command(OUTPUT ${msi}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${msi_files}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:tarn_velk> ${msi_files}/tarn_velk.exe
    COMMAND ${CMAKE_COMMAND} -E copy ${msi_service_exe} ${msi_files}/VelkTranslatorService.exe
    COMMAND ${CMAKE_COMMAND} -E chdir ${msi_files}
            ${WIXL} -a x64 -D Version=${PROJECT_VERSION} -o ${msi}
            ${PROJECT_SOURCE_DIR}/packaging/windows/velk-listener.wxs
    ${msi_sign}
    DEPENDS tarn_velk ${PROJECT_SOURCE_DIR}/packaging/windows/velk-listener.wxs
    VERBATIM)
  add_custom_target(msi DEPENDS ${msi})
endif()
