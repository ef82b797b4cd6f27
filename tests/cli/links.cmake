# The command-line tests call parseParameters directly and run the program itself.
target_link_libraries(test_cli PRIVATE ostrand_cli)
add_dependencies(test_cli ostrand)
target_compile_definitions(test_cli PRIVATE OSTRAND_EXE="$<TARGET_FILE:ostrand>")
