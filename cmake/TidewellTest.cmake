# tidewell_test(<name> SOURCES <files...> [LIBS <targets...>] [ENV <VAR=value...>])
#
# Builds one QtTest executable and registers it with CTest. Every test links the
# shared test support library (tests/common) and Qt Test. Tests run with a fresh
# HOME-independent environment; anything they need is passed through ENV.
function(tidewell_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} Qt5::Test Qt5::Core)
  if(TARGET testsupport)
    target_link_libraries(${name} PRIVATE testsupport)
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;TIDEWELL_SOURCE_DIR=${CMAKE_SOURCE_DIR};TIDEWELL_BINARY_DIR=${CMAKE_BINARY_DIR};${T_ENV}"
    TIMEOUT 300)
endfunction()
