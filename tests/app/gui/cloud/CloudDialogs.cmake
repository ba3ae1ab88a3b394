# The cloud dialogs driven through their controls, offscreen, with a real
# transfer against rclone on loopback.
if(TARGET nubridge AND TARGET nubridge_test_support)
    dvx_add_ui_test(app_gui_clouddialogs_test TIMEOUT 120 SOURCES gui/cloud/test_CloudDialogs.cpp)
    target_link_libraries(app_gui_clouddialogs_test PRIVATE nubridge_test_support)
    target_compile_definitions(app_gui_clouddialogs_test PRIVATE DVX_NUBRIDGE_DIR="$<TARGET_FILE_DIR:nubridge>")
    add_dependencies(app_gui_clouddialogs_test nubridge)
endif()
