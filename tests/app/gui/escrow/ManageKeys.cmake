# Manage Keys and the key server login in the real window, against the real
# key server process that the test starts.
if(TARGET drovanix-keyserver)
    dvx_add_ui_test(app_gui_managekeys_test TIMEOUT 240 SOURCES gui/escrow/test_ManageKeys.cpp)
    target_compile_definitions(app_gui_managekeys_test PRIVATE
        KEYSERVER_PROGRAM="$<TARGET_FILE:drovanix-keyserver>")
    add_dependencies(app_gui_managekeys_test drovanix-keyserver)
endif()
