# The Options dialog on its own over a settings object, and the Options
# command in the window.
dvx_add_ui_test(app_browser_options_test TIMEOUT 120 SOURCES browser/test_TfrmOptions.cpp)
