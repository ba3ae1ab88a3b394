# Files and folders handed to the program from outside: the single-instance
# channel, the window opening them, and a second start passing them on.
dvx_add_ui_test(app_gui_openfromoutside_test TIMEOUT 120 SOURCES gui/window/test_OpenFromOutside.cpp)
