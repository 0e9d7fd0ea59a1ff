# iec_add_test(NAME name SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s])
# Builds one QtTest executable and registers it with CTest.
# Labels: "unit" (no outside peers), "integration" (real broker, sockets,
# scapy, tshark), "e2e" (the real daemon binary), "package" (the Debian
# package, tests/app). The sanitizer pass runs unit and integration.
function(iec_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} Qt5::Test Qt5::Core)
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "IEC_SOURCE_DIR=${CMAKE_SOURCE_DIR};IEC_BINARY_DIR=${CMAKE_BINARY_DIR};QT_QPA_PLATFORM=offscreen")
endfunction()
