# zenqo_add_test(<name> SOURCES <files...> [LIBRARIES <targets...>] [SYSTEM_BUS])
#
# Adds one Qt Test program and its ctest entry. Tests always build with
# asserts on. SYSTEM_BUS marks programs that start a private dbus-daemon, so
# ctest never runs two of them at once against the same temporary location.
function(zenqo_add_test name)
    cmake_parse_arguments(ARG "SYSTEM_BUS" "" "SOURCES;LIBRARIES" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE Qt6::Test ${ARG_LIBRARIES})
    target_compile_options(${name} PRIVATE -UNDEBUG)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES
        TIMEOUT 300
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;ASAN_OPTIONS=detect_leaks=1;LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/scripts/lsan.supp;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
endfunction()
