# Re-encrypt through the real window's actions: a change of format and key
# over a tree, a selection, and Stop in the middle.
dvx_add_ui_test(app_gui_reencryptcommand_test TIMEOUT 300 SOURCES gui/commands/test_ReencryptCommand.cpp)
