# dvx_add_test(<target> [TIMEOUT <s>] [ENV <VAR=value>...])
# Registers a test executable with CTest. Every test runs with a throwaway
# HOME and XDG folders, a private XDG_RUNTIME_DIR, Qt's offscreen platform,
# a single sign-on name of its own (the kernel keyring is shared by every
# process of the user), and a time limit, so a modal dialog nobody answers
# fails instead of hanging.
function(dvx_add_test target)
    cmake_parse_arguments(ARG "" "TIMEOUT" "ENV" ${ARGN})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    set(home ${CMAKE_BINARY_DIR}/test-home/${target})
    add_test(NAME ${target}
        COMMAND ${CMAKE_COMMAND} -E env
            HOME=${home} XDG_CONFIG_HOME=${home}/.config XDG_DATA_HOME=${home}/.local/share
            XDG_CACHE_HOME=${home}/.cache XDG_RUNTIME_DIR=${home}/runtime QT_QPA_PLATFORM=offscreen
            DROVANIX_SSO_USER=dvx-test-${target}
            ${ARG_ENV}
            $<TARGET_FILE:${target}>)
    set_tests_properties(${target} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
        FIXTURES_REQUIRED dvx_test_homes)
    set_property(GLOBAL APPEND PROPERTY DVX_TEST_HOMES ${home})
endfunction()
