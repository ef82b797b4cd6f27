# The install tests install the build and package it, and run the installed programs.
get_property(zem_programs GLOBAL PROPERTY ZEM_PROGRAMS)
string(REPLACE ";" "," zem_programs_escaped "${zem_programs}")
target_include_directories(test_install PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/framework)
target_compile_definitions(test_install PRIVATE
  ZEM_PROGRAMS="${zem_programs_escaped}" ZEM_VERSION="${PROJECT_VERSION}"
  ZEM_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ZEM_BUILD_DIR="${CMAKE_BINARY_DIR}"
  CMAKE_EXE="${CMAKE_COMMAND}" CPACK_EXE="${CMAKE_CPACK_COMMAND}")
foreach(program IN LISTS zem_programs)
  if(TARGET ${program}) # a script has nothing to build
    add_dependencies(test_install ${program})
  endif()
endforeach()
