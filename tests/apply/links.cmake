# The apply tests run both programs: the registration gives the fields and the image the
# application must reproduce. They share the run helpers of the command-line tests.
target_link_libraries(test_apply PRIVATE ostrand_apply_cli)
add_dependencies(test_apply ostrand ostrand-apply)
target_compile_definitions(test_apply PRIVATE OSTRAND_EXE="$<TARGET_FILE:ostrand>"
                                              OSTRAND_APPLY_EXE="$<TARGET_FILE:ostrand-apply>")
target_include_directories(test_apply PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/framework
                                              ${CMAKE_CURRENT_SOURCE_DIR}/cli)
