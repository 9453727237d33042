# Cross build of the Windows executable with Debian's mingw-w64 (posix thread
# model, needed for std::thread and std::mutex):
#   cmake --preset win && cmake --build --preset win     (build/win)
# The result is one static tarn_velk.exe (no DLLs beside it).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VELK_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VELK_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELK_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${VELK_MINGW_PREFIX}-windres)
set(VELK_WINDMC ${VELK_MINGW_PREFIX}-windmc)

set(CMAKE_FIND_ROOT_PATH /usr/${VELK_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Boost is header-only for this project; Debian's headers serve the cross
# compiler too, but only through a folder that holds nothing but "boost":
# adding /usr/include itself would put the host's C library before mingw's.
set(VELK_BOOST_ONLY_INCLUDE ${CMAKE_BINARY_DIR}/boost-include)
if(NOT EXISTS ${VELK_BOOST_ONLY_INCLUDE}/boost)
  file(MAKE_DIRECTORY ${VELK_BOOST_ONLY_INCLUDE})
  file(CREATE_LINK /usr/include/boost ${VELK_BOOST_ONLY_INCLUDE}/boost SYMBOLIC)
endif()
set(Boost_INCLUDE_DIR ${VELK_BOOST_ONLY_INCLUDE} CACHE PATH "Boost headers for the cross build")
set(Boost_NO_BOOST_CMAKE ON CACHE BOOL "")

# Windows 10 API level; everything static so the executable runs alone.
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWIN32_LEAN_AND_MEAN -DNOMINMAX")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Asio's sockets, the service/event log API and the system random source.
set(CMAKE_CXX_STANDARD_LIBRARIES "-lws2_32 -lmswsock -ladvapi32 -lbcrypt" CACHE STRING "" FORCE)
