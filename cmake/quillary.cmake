# Helpers shared by the component CMakeLists.

# quillary_test(<name> SOURCES ... LIBS ...): one GoogleTest executable per
# component, registered with CTest test by test.
function(quillary_test name)
  if(NOT QUILLARY_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock_main Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ${T_PROPERTIES})
endfunction()
