# velk_test(NAME name SOURCES ... LIBS ... [CONCURRENT] [KIND kind] [MODULE m] [TIMEOUT s])
# One GoogleTest executable registered as one ctest entry, labelled by kind and
# by module so that `ctest -L` picks a slice:
#   KIND      unit (the default: no socket, no child process), socket (a server
#             or client on the loopback), blackbox (the built executable run as
#             a child);
#   MODULE    the src/ folder under test; by default the longest folder of
#             src/ that the test's folder below tests/ names (tests/http/server
#             tests http, tests/cloud/tasks tests cloud/tasks);
#   CONCURRENT  the label "concurrent": the tests the ThreadSanitizer tree builds.
# Labels are matched as regular expressions: `-L '^http$'` leaves out tarnhttp.
function(velk_test)
  cmake_parse_arguments(T "CONCURRENT" "NAME;TIMEOUT;KIND;MODULE" "SOURCES;LIBS" ${ARGN})
  if(VELK_TSAN_SUBSET AND NOT T_CONCURRENT)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} velk_test_main GTest::gtest GTest::gmock)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(NOT T_KIND)
    set(T_KIND unit)
  endif()
  if(NOT T_MODULE)
    velk_module_of_tests(T_MODULE)
  endif()
  set(labels ${T_KIND} ${T_MODULE})
  if(T_CONCURRENT)
    list(APPEND labels concurrent)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${labels}"
    ENVIRONMENT "VELK_BUILD_DIR=${PROJECT_BINARY_DIR};VELK_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# velk_module_of_tests(out): the module the current folder below tests/ tests.
function(velk_module_of_tests out)
  file(RELATIVE_PATH dir ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  set(module "")
  set(prefix "")
  string(REPLACE "/" ";" parts "${dir}")
  foreach(part ${parts})
    string(APPEND prefix "${part}")
    if(IS_DIRECTORY ${PROJECT_SOURCE_DIR}/src/${prefix})
      set(module ${prefix})
    endif()
    string(APPEND prefix "/")
  endforeach()
  if(NOT module)
    list(GET parts 0 module)
  endif()
  set(${out} ${module} PARENT_SCOPE)
endfunction()

# velk_library(name sources...) : a static library of one module, with src/ as include root.
function(velk_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
endfunction()
