# The copy and move job of Paste and drops.
dvx_add_core_test(app_copyjob_test TIMEOUT 120 SOURCES fileops/test_CopyJob.cpp)
