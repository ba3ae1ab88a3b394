# The window's Encrypt after the program was killed in the middle of one.
dvx_add_ui_test(app_gui_killedbatch_test TIMEOUT 300 SOURCES gui/commands/test_KilledBatch.cpp)
