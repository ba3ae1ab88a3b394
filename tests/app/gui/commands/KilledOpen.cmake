# A file opened from its encrypted form, with the program killed while the
# file's own program still has it.
dvx_add_ui_test(app_gui_killedopen_test TIMEOUT 120 SOURCES gui/commands/test_KilledOpen.cpp)
