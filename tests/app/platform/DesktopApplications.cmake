# The desktop's applications for a file type, and Exec lines made into
# argument vectors, over entry folders the tests build.
dvx_add_core_test(app_desktop_applications_test TIMEOUT 60 SOURCES platform/test_DesktopApplications.cpp)
