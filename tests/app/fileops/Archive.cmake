# ZIP archives, the hash text and the mail hand-over: the core of the
# Compress, Hash and Mail recipient commands.
dvx_add_core_test(app_archive_test TIMEOUT 120
    SOURCES fileops/test_ZipArchive.cpp fileops/test_HashText.cpp fileops/test_MailSender.cpp)
