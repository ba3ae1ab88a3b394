# Encrypt, Decrypt, Decrypt file names and Delete through the real window's
# actions, and which commands the selection enables.
dvx_add_ui_test(app_gui_batchcommands_test TIMEOUT 300 SOURCES gui/commands/test_BatchCommands.cpp)
