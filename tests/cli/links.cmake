# The command-line tests call parseParameters and PrintParameters directly and run the
# program itself; they share the temporary-folder helpers of the framework tests.
target_link_libraries(test_cli PRIVATE ostrand_cli)
add_dependencies(test_cli ostrand)
target_compile_definitions(test_cli PRIVATE OSTRAND_EXE="$<TARGET_FILE:ostrand>")
target_include_directories(test_cli PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/framework)
