# The auto-encrypt folders and the opening of encrypted files in the real
# window, with helper processes standing in for other programs.
dvx_add_ui_test(app_gui_autoencryptcommands_test TIMEOUT 300 SOURCES gui/commands/test_AutoEncryptCommands.cpp)
