# The card classes over the real pcsc-lite stack (pcscd and vsmartcard's
# vpcd) with a virtual card of the tests. One pcscd serves the machine, so
# every card test holds the one resource lock.
if(NOT TARGET PkgConfig::PCSCLITE)
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(PCSCLITE REQUIRED IMPORTED_TARGET libpcsclite)
endif()
dvx_add_core_test(app_cards_test TIMEOUT 180 SOURCES
    cards/test_OrvCard.cpp cards/VirtualCard.cpp cards/PcscTestStack.cpp)
target_link_libraries(app_cards_test PRIVATE PkgConfig::PCSCLITE)
set_tests_properties(app_cards_test PROPERTIES RESOURCE_LOCK dvx_pcscd)
