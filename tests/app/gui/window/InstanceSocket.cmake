# The single-instance socket against another user of the machine (as root,
# the test acts as "nobody" in a child process).
dvx_add_ui_test(app_gui_instancesocket_test TIMEOUT 120 SOURCES gui/window/test_InstanceSocket.cpp)
