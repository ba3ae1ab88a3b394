# The cloud folder's core against a real WebDAV server (rclone on loopback,
# started by the tests) through the built proxy library.
if(TARGET nubridge AND TARGET nubridge_test_support)
    dvx_add_core_test(app_cloud_test TIMEOUT 240 SOURCES cloud/test_CloudCore.cpp)
    target_link_libraries(app_cloud_test PRIVATE nubridge_test_support)
    target_compile_definitions(app_cloud_test PRIVATE DVX_NUBRIDGE_DIR="$<TARGET_FILE_DIR:nubridge>")
    add_dependencies(app_cloud_test nubridge)
endif()
