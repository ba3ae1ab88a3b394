# The Options dialog on its own over a settings object, and the Options
# command in the window.
dvx_add_ui_test(app_gui_options_test TIMEOUT 120 SOURCES gui/commands/test_TfrmOptions.cpp)
