# The key dialogs driven through their controls, offscreen.
dvx_add_ui_test(app_keys_dialogs_test TIMEOUT 120 SOURCES keys/test_KeyDialogs.cpp)
