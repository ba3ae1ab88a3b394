# Hash, Compress and Mail recipient in the real window, offscreen.
dvx_add_ui_test(app_gui_archivecommands_test TIMEOUT 180 SOURCES gui/commands/test_ArchiveCommands.cpp)
