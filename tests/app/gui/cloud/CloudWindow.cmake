# The cloud folder in the real window, offscreen, against rclone on loopback.
if(TARGET nubridge AND TARGET nubridge_test_support)
    dvx_add_ui_test(app_gui_cloudwindow_test TIMEOUT 180 SOURCES gui/cloud/test_CloudWindow.cpp)
    target_link_libraries(app_gui_cloudwindow_test PRIVATE nubridge_test_support)
    target_include_directories(app_gui_cloudwindow_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/gui)
    target_compile_definitions(app_gui_cloudwindow_test PRIVATE DVX_NUBRIDGE_DIR="$<TARGET_FILE_DIR:nubridge>")
    add_dependencies(app_gui_cloudwindow_test nubridge)
endif()
