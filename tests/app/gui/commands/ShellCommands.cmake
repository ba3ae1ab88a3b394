# The browser's shell commands in the real window over folders the tests
# build, with stand-ins for the desktop's programs on the PATH.
dvx_add_ui_test(app_gui_shellcommands_test TIMEOUT 180 SOURCES gui/commands/test_ShellCommands.cpp)
