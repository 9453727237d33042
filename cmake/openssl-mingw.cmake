# OpenSSL for the Windows cross build. Debian ships none for mingw-w64, so
# the libraries are built from Debian's source package of the OpenSSL that
# libssl-dev comes from (scripts/build-openssl-mingw.sh) into
# <build>/openssl/install, once: later configures find the stamp and go on at
# once. Gives the same imported targets as find_package(OpenSSL).
set(VELK_OPENSSL_MINGW_DIR ${CMAKE_BINARY_DIR}/openssl)
execute_process(
  COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/build-openssl-mingw.sh ${VELK_OPENSSL_MINGW_DIR}
  RESULT_VARIABLE openssl_result)
if(NOT openssl_result EQUAL 0)
  message(FATAL_ERROR "OpenSSL for mingw-w64 could not be built (see above)")
endif()
file(STRINGS ${VELK_OPENSSL_MINGW_DIR}/stamp openssl_built REGEX "^built=")
string(REPLACE "built=" "" openssl_built "${openssl_built}")
message(STATUS "Windows build links ${openssl_built}")

set(openssl_prefix ${VELK_OPENSSL_MINGW_DIR}/install)
add_library(OpenSSL::Crypto STATIC IMPORTED)
set_target_properties(OpenSSL::Crypto PROPERTIES
  IMPORTED_LOCATION ${openssl_prefix}/lib/libcrypto.a
  INTERFACE_INCLUDE_DIRECTORIES ${openssl_prefix}/include
  # The system libraries a static libcrypto needs: sockets (BIO), the
  # certificate store and system random source, the window station check.
  INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;bcrypt;advapi32;user32;gdi32")
add_library(OpenSSL::SSL STATIC IMPORTED)
set_target_properties(OpenSSL::SSL PROPERTIES
  IMPORTED_LOCATION ${openssl_prefix}/lib/libssl.a
  INTERFACE_INCLUDE_DIRECTORIES ${openssl_prefix}/include
  INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)
