# The auto-encrypt folder threads and the open-and-re-encrypt monitor, on
# folders and helper processes the tests make.
dvx_add_core_test(app_autoencrypt_test TIMEOUT 240 SOURCES fileops/test_AutoEncrypt.cpp)
