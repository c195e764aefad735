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

# quillary_gui_test_env(<var> <folder>): the environment of a test that runs WebKitGTK under
# Xvfb (see the README), with the XDG folders inside <folder> so the web engine's stores never
# land in the real home.
function(quillary_gui_test_env var folder)
  set(${var} "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1;WEBKIT_DISABLE_DMABUF_RENDERER=1;LIBGL_ALWAYS_SOFTWARE=1;GDK_BACKEND=x11;NO_AT_BRIDGE=1;XDG_DATA_HOME=${folder}/data;XDG_CACHE_HOME=${folder}/cache;XDG_CONFIG_HOME=${folder}/config;XDG_STATE_HOME=${folder}/state" PARENT_SCOPE)
endfunction()
