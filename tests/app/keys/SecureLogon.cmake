# The secure logon entry in the real kernel keyring, its values protected
# through a real Secret Service: a private session bus with an unlocked
# gnome-keyring-daemon in a throwaway HOME.
add_executable(app_secure_logon_test keys/test_SecureLogonRecord.cpp)
target_link_libraries(app_secure_logon_test PRIVATE drovanix_core GTest::gtest_main)
set(dvx_sl_home ${CMAKE_BINARY_DIR}/test-home/app_secure_logon_test)
add_test(NAME app_secure_logon_test
    COMMAND ${CMAKE_COMMAND} -E env
        HOME=${dvx_sl_home} XDG_CONFIG_HOME=${dvx_sl_home}/.config XDG_DATA_HOME=${dvx_sl_home}/.local/share
        XDG_CACHE_HOME=${dvx_sl_home}/.cache XDG_RUNTIME_DIR=${dvx_sl_home}/runtime QT_QPA_PLATFORM=offscreen
        dbus-run-session -- bash -c
            "echo pass | gnome-keyring-daemon --unlock --components=secrets >/dev/null; exec \"$0\""
            $<TARGET_FILE:app_secure_logon_test>)
set_tests_properties(app_secure_logon_test PROPERTIES TIMEOUT 120 FIXTURES_REQUIRED dvx_test_homes)
set_property(GLOBAL APPEND PROPERTY DVX_TEST_HOMES ${dvx_sl_home})
