# The account files against a stand-in Secret Service on a private session bus
# (no namespaces needed). Included from tests/world/CMakeLists.txt.
add_executable(keystore_world_tests ${CMAKE_CURRENT_LIST_DIR}/keystore_world_test.cpp)
target_link_libraries(keystore_world_tests PRIVATE orbelline_lib GTest::gtest GTest::gtest_main)
add_test(NAME world_keystore
  COMMAND ${CMAKE_SOURCE_DIR}/testworld/secret/run-bus -- $<TARGET_FILE:keystore_world_tests>)
set_tests_properties(world_keystore PROPERTIES LABELS world SKIP_RETURN_CODE 77 TIMEOUT 300)
