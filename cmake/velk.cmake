# velk_test(NAME name SOURCES ... LIBS ... [CONCURRENT] [TIMEOUT s])
# One GoogleTest executable registered as one ctest entry. CONCURRENT tests
# carry the label "concurrent" and are the ones the ThreadSanitizer tree builds.
function(velk_test)
  cmake_parse_arguments(T "CONCURRENT" "NAME;TIMEOUT" "SOURCES;LIBS" ${ARGN})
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
  set(labels "")
  if(T_CONCURRENT)
    list(APPEND labels concurrent)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${labels}"
    ENVIRONMENT "VELK_BUILD_DIR=${PROJECT_BINARY_DIR};VELK_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# velk_library(name sources...) : a static library of one module, with src/ as include root.
function(velk_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
endfunction()
