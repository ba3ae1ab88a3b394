# Cards in the real window over the real pcsc-lite stack (the card tests'
# pcscd and resource lock), with single sign-on through the real kernel
# keyring and a real Secret Service on a private session bus.
if(NOT TARGET PkgConfig::PCSCLITE)
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(PCSCLITE REQUIRED IMPORTED_TARGET libpcsclite)
endif()
add_executable(app_gui_cardutilities_test gui/cards/test_CardUtilities.cpp cards/VirtualCard.cpp
    cards/PcscTestStack.cpp)
set_target_properties(app_gui_cardutilities_test PROPERTIES AUTOMOC ON)
target_include_directories(app_gui_cardutilities_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}
    ${CMAKE_CURRENT_SOURCE_DIR}/gui ${CMAKE_CURRENT_SOURCE_DIR}/cards)
target_link_libraries(app_gui_cardutilities_test PRIVATE drovanix_ui Qt6::Test PkgConfig::PCSCLITE)
set(dvx_cu_home ${CMAKE_BINARY_DIR}/test-home/app_gui_cardutilities_test)
add_test(NAME app_gui_cardutilities_test
    COMMAND ${CMAKE_COMMAND} -E env
        HOME=${dvx_cu_home} XDG_CONFIG_HOME=${dvx_cu_home}/.config XDG_DATA_HOME=${dvx_cu_home}/.local/share
        XDG_CACHE_HOME=${dvx_cu_home}/.cache XDG_RUNTIME_DIR=${dvx_cu_home}/runtime QT_QPA_PLATFORM=offscreen
        DROVANIX_SSO_USER=dvx-test-app_gui_cardutilities_test
        dbus-run-session -- bash -c
            "echo pass | gnome-keyring-daemon --unlock --components=secrets >/dev/null; exec \"$0\""
            $<TARGET_FILE:app_gui_cardutilities_test>)
set_tests_properties(app_gui_cardutilities_test PROPERTIES TIMEOUT 240 FIXTURES_REQUIRED dvx_test_homes
    RESOURCE_LOCK dvx_pcscd)
set_property(GLOBAL APPEND PROPERTY DVX_TEST_HOMES ${dvx_cu_home})
