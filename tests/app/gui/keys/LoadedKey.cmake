# The loaded key and the key commands in the real window, offscreen.
dvx_add_ui_test(app_gui_loadedkey_test TIMEOUT 240 SOURCES gui/keys/test_LoadedKey.cpp)
