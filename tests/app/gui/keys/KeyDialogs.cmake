# The key dialogs driven through their controls, offscreen.
dvx_add_ui_test(app_gui_keydialogs_test TIMEOUT 120 SOURCES gui/keys/test_KeyDialogs.cpp)
