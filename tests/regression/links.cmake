# The regression test runs both programs and reads the recorded outputs from the source tree.
target_compile_definitions(test_regression PRIVATE
  OSTRAND_EXE="$<TARGET_FILE:ostrand>"
  FERROW_EXE="$<TARGET_FILE:ferrow>"
  ZEM_REGRESSION_DATA="${CMAKE_CURRENT_SOURCE_DIR}/regression/data")
target_include_directories(test_regression PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/framework)
add_dependencies(test_regression ostrand ferrow)
