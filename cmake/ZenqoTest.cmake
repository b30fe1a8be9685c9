# zenqo_add_test(<name> SOURCES <files...> [LIBRARIES <targets...>] [SYSTEM_BUS] [MOUNTS] [SLOW])
#
# Adds one Qt Test program and its ctest entry. Tests always build with
# asserts on. SYSTEM_BUS labels programs that start a private dbus-daemon
# ("ctest -L system-bus" runs just those). MOUNTS runs the program in a mount
# namespace of its own, so the scratch file systems it mounts vanish with it
# even when it crashes. SLOW labels programs that take minutes (load, crash and
# fault rounds): "ctest -LE slow" runs the fast ones alone.
#
# Each build tree gets its own temporary location, so the plain and the
# sanitizer build can run their tests at the same time without sharing the
# fixed per-program paths below it. Kept short: dbus socket paths are limited.
string(MD5 ZENQO_BUILD_HASH "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${ZENQO_BUILD_HASH}" 0 8 ZENQO_BUILD_HASH)
set(ZENQO_TEST_TMPDIR "/tmp/zenqo-${ZENQO_BUILD_HASH}")
add_test(NAME zenqo_test_tmpdir COMMAND ${CMAKE_COMMAND} -E make_directory "${ZENQO_TEST_TMPDIR}")
set_tests_properties(zenqo_test_tmpdir PROPERTIES FIXTURES_SETUP zenqo_test_tmpdir)

find_program(ZENQO_UNSHARE unshare)

function(zenqo_add_test name)
    cmake_parse_arguments(ARG "SYSTEM_BUS;MOUNTS;SLOW" "" "SOURCES;LIBRARIES" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE Qt6::Test ${ARG_LIBRARIES})
    target_compile_options(${name} PRIVATE -UNDEBUG)
    if(ARG_MOUNTS AND ZENQO_UNSHARE)
        add_test(NAME ${name} COMMAND ${ZENQO_UNSHARE} --mount --propagation private $<TARGET_FILE:${name}>)
    else()
        add_test(NAME ${name} COMMAND ${name})
    endif()
    set_tests_properties(${name} PROPERTIES
        TIMEOUT 300
        FIXTURES_REQUIRED zenqo_test_tmpdir
        ENVIRONMENT "TMPDIR=${ZENQO_TEST_TMPDIR};QT_QPA_PLATFORM=offscreen;ASAN_OPTIONS=detect_leaks=1;LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/scripts/lsan.supp;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
    set(labels)
    if(ARG_SYSTEM_BUS)
        list(APPEND labels system-bus)
    endif()
    if(ARG_SLOW)
        list(APPEND labels slow)
        set_tests_properties(${name} PROPERTIES TIMEOUT 900)
    endif()
    if(labels)
        set_tests_properties(${name} PROPERTIES LABELS "${labels}")
    endif()
endfunction()
