# tono_include_root(OUT DIR): an include root in the build that holds the source folder
# DIR alone (a link to it, as "folder/file.h" names it), so that a target given it finds
# that folder's headers and no other's.
function(tono_include_root out dir)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${dir})
  set(root ${PROJECT_BINARY_DIR}/include/${folder})
  get_filename_component(parent ${root}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(NOT EXISTS ${root}/${folder})
    file(CREATE_LINK ${dir} ${root}/${folder} SYMBOLIC)
  endif()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# tono_library(NAME SOURCES... [LINKS libs...])
# One static library per subsystem folder; headers are included as "folder/file.h", and
# a target finds the headers of its own folder and of the targets it links, no others.
function(tono_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  tono_include_root(root ${CMAKE_CURRENT_SOURCE_DIR})
  target_include_directories(${name} PUBLIC ${root})
  if(ARG_LINKS)
    target_link_libraries(${name} PUBLIC ${ARG_LINKS})
  endif()
endfunction()

# tono_headers(NAME): a folder of headers alone, found by the targets that link NAME.
function(tono_headers name)
  add_library(${name} INTERFACE)
  tono_include_root(root ${CMAKE_CURRENT_SOURCE_DIR})
  target_include_directories(${name} INTERFACE ${root})
endfunction()

# tono_test(NAME LABEL label SOURCES... [LINKS libs...])
# A GoogleTest binary; every test in it carries the subsystem label for ctest -L.
function(tono_test name)
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;LINKS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  # The tests' own folder, and the folders of what they link.
  tono_include_root(root ${PROJECT_SOURCE_DIR}/tests)
  target_include_directories(${name} PRIVATE ${root})
  target_link_libraries(${name} PRIVATE ${ARG_LINKS} GTest::gtest GTest::gtest_main)
  # The shared real recordings lie beside the checkout; TONO_SHARED_DATA names another place.
  target_compile_definitions(${name} PRIVATE
    TONO_SHARED_DATA_DIR="${PROJECT_SOURCE_DIR}/../shared/data")
  # Parameterised tests are named by their own name generators, not by a dump of the
  # parameter's bytes.
  gtest_discover_tests(${name} NO_PRETTY_VALUES NO_PRETTY_TYPES
    PROPERTIES LABELS ${ARG_LABEL}
    ENVIRONMENT "TONO_BIN=${PROJECT_BINARY_DIR}/bin;TONO_SOURCE=${PROJECT_SOURCE_DIR}"
    DISCOVERY_TIMEOUT 60)
endfunction()

# Programs land in build/bin so that end-to-end tests find them in one place.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)

function(tono_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  # No include root of its own: a program sees the folders of what it links.
  target_link_libraries(${name} PRIVATE ${ARG_LINKS})
  tono_static_cxx_runtime(${name})
  install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

# tono_static_cxx_runtime(TARGET): the C++ run time linked into the program (see
# TONO_STATIC_CXX_RUNTIME), with GCC and without the sanitizers.
function(tono_static_cxx_runtime name)
  if(TONO_STATIC_CXX_RUNTIME AND NOT TONO_SANITIZE AND NOT TONO_FUZZ
     AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_link_options(${name} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
