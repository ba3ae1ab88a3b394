# Hash, Compress and Mail recipient in the real window, offscreen.
dvx_add_ui_test(app_browser_archivecommands_test TIMEOUT 180 SOURCES browser/test_ArchiveCommands.cpp)
