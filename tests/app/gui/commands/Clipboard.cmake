# Cut, Copy, Paste, Quick Paste and drops in the real window.
dvx_add_ui_test(app_gui_clipboard_test TIMEOUT 240 SOURCES gui/commands/test_Clipboard.cpp)
