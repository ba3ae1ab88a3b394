# Cut, Copy, Paste, Quick Paste and drops in the real window.
dvx_add_ui_test(app_browser_clipboard_test TIMEOUT 240 SOURCES browser/test_Clipboard.cpp)
