# The key server client: framing and requests against a scripted server.
dvx_add_core_test(app_escrow_client_test TIMEOUT 60 SOURCES escrow/test_KeyServerClient.cpp)
