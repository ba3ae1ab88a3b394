# Encrypt, Decrypt, Decrypt file names and Delete through the real window's
# actions, and which commands the selection enables.
dvx_add_ui_test(app_browser_batchcommands_test TIMEOUT 300 SOURCES browser/test_BatchCommands.cpp)
