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

# quillary_test_lock(<target> <lock> [FIRST] <test>...): gives the named tests of a program
# registered by quillary_test the CTest resource lock <lock>, so that none of them runs beside
# another test holding it; with FIRST, they also start before the run's other tests.
function(quillary_test_lock target lock)
  cmake_parse_arguments(L "FIRST" "" "" ${ARGN})
  set(properties "RESOURCE_LOCK ${lock}")
  if(L_FIRST)
    # A parallel run starts its tests in descending order of cost.
    string(APPEND properties " COST 1000000")
  endif()
  quillary_named_tests(${target} lock_${lock} "to hold the lock ${lock}" "${properties}" ${L_UNPARSED_ARGUMENTS})
endfunction()

# quillary_test_cost(<target> <seconds> <test>...): the named tests of a program registered by
# quillary_test take about <seconds> each, their COST (see the note on costs below).
function(quillary_test_cost target seconds)
  quillary_named_tests(${target} cost_${seconds} "to start among the first" "COST ${seconds}" ${ARGN})
endfunction()

# quillary_named_tests(<target> <name> <what> <properties> <test>...): sets <properties> on the
# named tests of a program registered by quillary_test. Those tests are only known once the
# program is built and listed, so they are set by a CTest script read after the list; a name the
# program no longer has is reported there, with <what> it was named for.
function(quillary_named_tests target name what properties)
  if(NOT QUILLARY_BUILD_TESTS OR NOT TARGET ${target})
    return()
  endif()
  set(body "# Tests of ${target} ${what}.\nif(DEFINED ${target}_TESTS)\n")
  foreach(test IN LISTS ARGN)
    string(APPEND body "  list(FIND ${target}_TESTS [==[${test}]==] at)\n"
                       "  if(at EQUAL -1)\n"
                       "    message(WARNING [==[${target} has no test ${test} ${what}]==])\n"
                       "  else()\n"
                       "    set_tests_properties([==[${test}]==] PROPERTIES ${properties})\n"
                       "  endif()\n")
  endforeach()
  string(APPEND body "endif()\n")
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}_${name}.cmake")
  file(WRITE "${script}" "${body}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()

# Costs: a parallel run starts its tests in descending order of cost, which CTest learns
# from each run's times in the build folder. A folder with no run behind it (a fresh clone, as CI
# builds) knows none and starts them in the order they were registered: a test of a minute
# registered last then starts near the end of the parallel part of the run, which waits for it
# before the tests that run alone (RUN_SERIAL) may start. So the tests that take longest, on a
# 15-core machine and beside the rest of a run, name about their seconds as their COST, with
# quillary_test_cost or set_tests_properties, and start among the first in every run.

# The lock tolva_default_port is held by the tests that listen on the daemon's default WebSocket
# port (52800) and by the floods of loopback connections that sweep the ephemeral range it lies
# in, so that the tests that need that port find it free in every run of the suite. A flood must
# also leave it free when it ends: a client that closes first keeps its end's port in TIME-WAIT
# for a minute, which the lock does not cover, so a flood's connections end with a reset, or are
# closed by the server first. The tests that need the port also start first (FIRST), before any
# flood of the run, so that what a flood still leaves behind cannot reach them. A flood whose
# clients connect from another loopback address than 127.0.0.1 needs neither: an end on
# 127.0.0.2 blocks no bind of 127.0.0.1:52800, whatever its port and state.

# quillary_unity([BATCH <n>] <target>...): compiles the named targets' sources a few to a unit.
# The test units of a component read the same headers and instantiate the same codecs,
# GoogleTest matchers and Asio operations, so a batch does that work once for all its files:
# four files a unit cut a test program's compile time by nearly half, six or more by well over
# half, while a compiler stays near 2 GB. Names at a batch's file scope (anonymous namespaces
# included) must then differ between the files of a target; a target takes the larger batch
# once they do.
option(QUILLARY_UNITY "Build the listed test programs a few files to a unit" ON)
set(QUILLARY_UNITY_BATCH 4 CACHE STRING "Source files per unit in the targets built as unity builds, unless set there")
function(quillary_unity)
  if(NOT QUILLARY_UNITY)
    return()
  endif()
  cmake_parse_arguments(U "" "BATCH" "" ${ARGN})
  if(NOT U_BATCH)
    set(U_BATCH ${QUILLARY_UNITY_BATCH})
  endif()
  foreach(target IN LISTS U_UNPARSED_ARGUMENTS)
    if(TARGET ${target})
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${U_BATCH})
    endif()
  endforeach()
endfunction()

# quillary_gui_timeout(<var> <seconds>): the timeout of a test that runs WebKitGTK, <seconds> in
# a plain build; a sanitizer build of the programs and of the web-process extension runs those
# tests two to four times as long (ThreadSanitizer the longest), so there it is three times that.
function(quillary_gui_timeout var seconds)
  if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
    math(EXPR seconds "${seconds} * 3")
  endif()
  set(${var} ${seconds} PARENT_SCOPE)
endfunction()

# QUILLARY_AWAIT_DESCENDANTS: what a GUI test's command under xvfb-run starts with, before its
# program: it ends once every process the program started has ended too, or a bound after the
# program (see common/testing/tools/await_descendants.cpp), so the web engine's processes end (and
# in a sanitizer build make their checks) before the X server goes.
quillary_gui_timeout(quillary_descendants_bound 60)
set(QUILLARY_AWAIT_DESCENDANTS ${CMAKE_BINARY_DIR}/testing/await_descendants ${quillary_descendants_bound})

# quillary_gui_test_env(<var> <folder>): the environment of a test that runs WebKitGTK under
# Xvfb (see the README), with the XDG folders and the home folder inside <folder> so neither the
# web engine's stores nor the browser-host registration land in the real home.
function(quillary_gui_test_env var folder)
  set(${var} "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1;WEBKIT_DISABLE_DMABUF_RENDERER=1;LIBGL_ALWAYS_SOFTWARE=1;GDK_BACKEND=x11;NO_AT_BRIDGE=1;XDG_DATA_HOME=${folder}/data;XDG_CACHE_HOME=${folder}/cache;XDG_CONFIG_HOME=${folder}/config;XDG_STATE_HOME=${folder}/state;HOME=${folder}/home" PARENT_SCOPE)
endfunction()

# Precompiled headers: nlohmann, fmt, the record codec, GoogleTest and the Asio coroutine headers
# are read by most tolva units; each target reads them once. The protocol's record headers are
# left out on purpose: precompiled they make a header of about a gigabyte whose loading costs
# each unit more than reading the few records it uses.
set(QUILLARY_PCH_JSON <nlohmann/json.hpp> <fmt/format.h> ${PROJECT_SOURCE_DIR}/common/json/codec.hpp)
set(QUILLARY_PCH_ASIO <boost/asio/awaitable.hpp> <boost/asio/as_tuple.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/detached.hpp> <boost/asio/experimental/awaitable_operators.hpp> <boost/asio/io_context.hpp>
  <boost/asio/post.hpp> <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp> <boost/asio/this_coro.hpp>
  <boost/asio/use_awaitable.hpp>)
set(QUILLARY_PCH_TEST <gtest/gtest.h> <gmock/gmock.h>)

# quillary_pch(<target> <list names>...): precompiles the headers of the named lists
# (JSON, ASIO, TEST) for the target, when it exists. Targets asking for the same lists share one
# precompiled header, built by the first of them: a header costs as much to precompile as a few
# units cost to read it. Libraries and programs keep separate ones, since GCC refuses a header
# precompiled as position-independent code in a position-independent executable's unit.
function(quillary_pch target)
  if(NOT TARGET ${target})
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "EXECUTABLE")
    set(type LIBRARY)
  endif()
  string(JOIN "_" key ${ARGN} ${type})
  get_property(owner GLOBAL PROPERTY QUILLARY_PCH_OWNER_${key})
  if(owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  else()
    set(headers)
    foreach(list IN LISTS ARGN)
      list(APPEND headers ${QUILLARY_PCH_${list}})
    endforeach()
    target_precompile_headers(${target} PRIVATE ${headers})
    # GCC refuses a precompiled header in a unit that lacks a definition the header was built
    # with, so a target with definitions of its own (set before this call) shares its header
    # with no other.
    get_target_property(definitions ${target} COMPILE_DEFINITIONS)
    if(NOT definitions)
      set_property(GLOBAL PROPERTY QUILLARY_PCH_OWNER_${key} ${target})
    endif()
  endif()
  # Lets ccache see which precompiled header a unit was built with.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-fpch-preprocess>)
endfunction()

# quillary_heavy_units(<target>...): under a sanitizer, some units take several times the memory
# they take in a plain build (the gateway's server 6.6 GB, the extension link 4.7 GB, the daemon's
# and the protocol's test batches 3.2 to 3.6 GB under AddressSanitizer), and a build at the
# default parallelism that happened to start them together could take more memory than the
# machine has, its compilers then killed. The named targets' units compile in a pool of their
# own, a few at a time by the machine's memory (one per 8 GB); every other unit runs as before.
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
  cmake_host_system_information(RESULT quillary_memory_mb QUERY TOTAL_PHYSICAL_MEMORY)
  math(EXPR quillary_heavy_jobs "${quillary_memory_mb} / 8192")
  if(quillary_heavy_jobs LESS 1)
    set(quillary_heavy_jobs 1)
  endif()
  set_property(GLOBAL APPEND PROPERTY JOB_POOLS quillary_heavy=${quillary_heavy_jobs})
endif()
function(quillary_heavy_units)
  if(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
    return()
  endif()
  foreach(target IN LISTS ARGN)
    if(TARGET ${target})
      set_target_properties(${target} PROPERTIES JOB_POOL_COMPILE quillary_heavy)
    endif()
  endforeach()
endfunction()

# quillary_tsan_suppressions(<written> <out>): ThreadSanitizer's suppressions, those of <written>
# and, after them, the GUI's libraries that it cannot follow (see the note in <written>): GLib,
# the web engine, fontconfig and every library the engine loads that is built on GLib, as the
# loader lists them; none our programs without a GUI load, whose calls their tests check. The
# runtime keeps the places of at most 128 such libraries in a process, so the list stays short.
function(quillary_loaded_libraries out)
  set(paths)
  foreach(library IN LISTS ARGN)
    if(NOT EXISTS "${library}")
      continue()
    endif()
    list(APPEND paths ${library})
    execute_process(COMMAND ldd ${library} OUTPUT_VARIABLE loaded ERROR_QUIET)
    string(REGEX MATCHALL "=> /[^ \t\n]+" entries "${loaded}")
    foreach(entry IN LISTS entries)
      string(REPLACE "=> " "" entry "${entry}")
      list(APPEND paths ${entry})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES paths)
  set(${out} ${paths} PARENT_SCOPE)
endfunction()
function(quillary_library_stem out path)
  get_filename_component(name ${path} NAME)
  string(REGEX REPLACE "\\.so.*$" "" stem "${name}")
  set(${out} ${stem} PARENT_SCOPE)
endfunction()
function(quillary_tsan_suppressions written out)
  file(READ ${written} text)
  quillary_loaded_libraries(gui ${WEBKIT_LINK_LIBRARIES} ${GTK_LINK_LIBRARIES})
  get_target_property(fmt_library fmt::fmt IMPORTED_LOCATION_RELEASE)
  if(NOT fmt_library)
    get_target_property(fmt_library fmt::fmt IMPORTED_LOCATION_NONE)
  endif()
  quillary_loaded_libraries(ours ${OPENSSL_SSL_LIBRARY} ${OPENSSL_CRYPTO_LIBRARY} ${CURL_LIBRARY_RELEASE}
    ${SQLite3_LIBRARY} ${ZLIB_LIBRARY_RELEASE} ${SODIUM_LINK_LIBRARIES} ${ARCHIVE_LINK_LIBRARIES}
    ${BROTLI_LINK_LIBRARIES} ${ICU_UC_LINK_LIBRARIES} ${fmt_library})
  set(excluded)
  foreach(path IN LISTS ours)
    quillary_library_stem(stem ${path})
    list(APPEND excluded ${stem})
  endforeach()
  set(names)
  foreach(path IN LISTS gui)
    quillary_library_stem(stem ${path})
    # Nor JavaScriptCore: its threads wait in the C library's condition variables, and a wait the
    # sanitizer leaves unseen takes no signal until it ends, while its collector stops each thread
    # with a signal and waits for it to answer (WebKit waits through JavaScriptCore's own calls).
    if(stem IN_LIST excluded OR stem STREQUAL "libjavascriptcoregtk-4.1")
      continue()
    endif()
    set(listed FALSE)
    if(stem MATCHES "^lib(glib-2\\.0|webkit2gtk-4\\.1|fontconfig)$")
      set(listed TRUE)
    else()
      execute_process(COMMAND readelf -d ${path} OUTPUT_VARIABLE dynamic ERROR_QUIET)
      if(dynamic MATCHES "NEEDED[^\n]*libglib-2\\.0")
        set(listed TRUE)
      endif()
    endif()
    if(listed)
      list(APPEND names ${stem}.so)
    endif()
  endforeach()
  list(REMOVE_DUPLICATES names)
  list(SORT names)
  string(APPEND text "\n# The GUI's libraries, listed as the build was configured.\n")
  foreach(name IN LISTS names)
    string(APPEND text "called_from_lib:${name}\n")
  endforeach()
  file(WRITE ${out} "${text}")
endfunction()

# quillary_sanitizer_reports(): under a sanitizer, every process a test starts (the test program,
# the daemons, hosts and web processes it starts, the helpers it runs) writes its reports into
# sanitizer-reports/ of the build folder, each file named after the test, the program and its
# process (<test>.<program>.<pid>), where scripts/test.sh looks for them once the run is over:
# CTest keeps only a failing test's output, and a child that reports as it ends, or whose
# standard error goes nowhere, would otherwise go unseen while its test passes. The settings
# join what the caller's environment already holds, and the run's suppressions
# (cmake/sanitizers/) come with them. Called once, after every component.
function(quillary_sanitizer_reports)
  if(NOT QUILLARY_BUILD_TESTS OR NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
    return()
  endif()
  set(reports ${CMAKE_BINARY_DIR}/sanitizer-reports)
  set(suppressions ${PROJECT_SOURCE_DIR}/cmake/sanitizers)
  set(common ":log_path=${reports}/\${folder}:log_exe_name=1")
  set(settings "UBSAN_OPTIONS=string_append:${common}:print_stacktrace=1")
  if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=[^ ]*address")
    # GLib's objects from the C library's allocator rather than from GLib's own pages, where the
    # leak check cannot see one lost (GLib reads it once, as a process starts).
    list(APPEND settings "ASAN_OPTIONS=string_append:${common}"
         "LSAN_OPTIONS=string_append::suppressions=${suppressions}/lsan.supp:print_suppressions=0"
         "G_SLICE=set:always-malloc")
  endif()
  if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=[^ ]*thread")
    quillary_tsan_suppressions(${suppressions}/tsan.supp ${CMAKE_BINARY_DIR}/tsan.supp)
    list(APPEND settings "TSAN_OPTIONS=string_append:${common}:suppressions=${CMAKE_BINARY_DIR}/tsan.supp")
  endif()
  string(CONCAT apply "foreach(test IN LISTS quillary_tests)\n"
                     "  string(MAKE_C_IDENTIFIER \"\${test}\" folder)\n"
                     "  set_tests_properties(\"\${test}\" PROPERTIES ENVIRONMENT_MODIFICATION \"${settings}\")\n"
                     "endforeach()\n")
  set(added)
  set(pending ${PROJECT_SOURCE_DIR})
  while(pending)
    list(POP_FRONT pending dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND pending ${subdirs})
    get_property(tests DIRECTORY ${dir} PROPERTY TESTS)
    list(APPEND added ${tests})
    # The tests a GoogleTest program holds are known once it is built and listed, in the list its
    # discovery script sets, read just before this one.
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    set(body "set(quillary_tests)\n")
    foreach(target IN LISTS targets)
      string(APPEND body "if(DEFINED ${target}_TESTS)\n  list(APPEND quillary_tests \${${target}_TESTS})\nendif()\n")
    endforeach()
    get_property(binary DIRECTORY ${dir} PROPERTY BINARY_DIR)
    file(WRITE ${binary}/quillary_sanitizer_reports.cmake "${body}${apply}")
    set_property(DIRECTORY ${dir} APPEND PROPERTY TEST_INCLUDE_FILES ${binary}/quillary_sanitizer_reports.cmake)
  endwhile()
  # A folder's scripts are read before its own tests are added, so those tests get their settings
  # from a folder read after every other one. A sanitizer does not make the folder of its log
  # path, and a report it cannot write is lost: it is made as the tests are read, open to the
  # processes that the tests run as another user, as a shared temporary folder is.
  set(QUILLARY_SANITIZER_ADDED_TESTS ${CMAKE_BINARY_DIR}/sanitizer-tests/quillary_sanitizer_reports.cmake)
  file(WRITE ${QUILLARY_SANITIZER_ADDED_TESTS}
       "file(MAKE_DIRECTORY [==[${reports}]==])\nexecute_process(COMMAND chmod 1777 [==[${reports}]==])\n"
       "set(quillary_tests [==[${added}]==])\n${apply}")
  add_subdirectory(${PROJECT_SOURCE_DIR}/cmake/sanitizers ${CMAKE_BINARY_DIR}/sanitizer-tests)
endfunction()
