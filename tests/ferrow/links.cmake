# The log-Jacobian tests call the program's library and run the program itself.
target_link_libraries(test_ferrow PRIVATE ferrow_cli)
target_compile_definitions(test_ferrow PRIVATE FERROW_EXE="$<TARGET_FILE:ferrow>")
add_dependencies(test_ferrow ferrow)
