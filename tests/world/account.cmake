# Account scenarios against the stand-in service over the world's HTTPS bases.
# Included from tests/world/CMakeLists.txt after _run and _env are set.
add_executable(account_world_tests ${CMAKE_CURRENT_LIST_DIR}/account_world_test.cpp)
target_link_libraries(account_world_tests PRIVATE orbelline_lib GTest::gtest GTest::gtest_main)
add_test(NAME world_account
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/skip_without_namespaces.sh ${_run} -- $<TARGET_FILE:account_world_tests>)
# The time scale makes the 60 Telegram polls last 7.5 s instead of 150 s.
set_tests_properties(world_account PROPERTIES
  LABELS world ENVIRONMENT "${_env};ORBELLINE_TIME_SCALE=0.05" SKIP_RETURN_CODE 77 TIMEOUT 300)
# Late answers after a sign-out: a request held by the service must outlive the
# sign-out, so the 15 s request limit runs unscaled here.
add_test(NAME world_account_late
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/skip_without_namespaces.sh ${_run} -- $<TARGET_FILE:account_world_tests>
          --gtest_filter=AccountWorld.LateSessionAnswerAfterSignOut)
set_tests_properties(world_account_late PROPERTIES
  LABELS world ENVIRONMENT "${_env}" SKIP_RETURN_CODE 77 TIMEOUT 120)
