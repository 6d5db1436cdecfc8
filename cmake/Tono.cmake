# tono_include_root(OUT DIR): an include root in the build that holds the source folder
# DIR alone (a link to it, as "folder/file.h" names it), so that a target given it finds
# that folder's headers and no other's. A folder with internal headers in DIR/private/
# has its own headers linked one by one instead, so that the root leaves private/ out.
function(tono_include_root out dir)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${dir})
  set(root ${PROJECT_BINARY_DIR}/include/${folder})
  get_filename_component(parent ${root}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(IS_DIRECTORY ${dir}/private)
    # Made afresh at each configure: a header gone from the folder leaves no link behind.
    if(IS_SYMLINK ${root}/${folder})
      file(REMOVE ${root}/${folder})
    else()
      file(REMOVE_RECURSE ${root}/${folder})
    endif()
    file(MAKE_DIRECTORY ${root}/${folder})
    file(GLOB headers RELATIVE ${dir} CONFIGURE_DEPENDS ${dir}/*.h)
    foreach(header ${headers})
      file(CREATE_LINK ${dir}/${header} ${root}/${folder}/${header} SYMBOLIC)
    endforeach()
  elseif(NOT EXISTS ${root}/${folder})
    file(CREATE_LINK ${dir} ${root}/${folder} SYMBOLIC)
  endif()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# tono_private_root(OUT DIR): the include root of DIR's internal headers alone, as
# "folder/private/file.h" names them: given to the folder's own target, and to its tests.
function(tono_private_root out dir)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${dir})
  set(root ${PROJECT_BINARY_DIR}/include-private/${folder})
  file(MAKE_DIRECTORY ${root}/${folder})
  if(NOT EXISTS ${root}/${folder}/private)
    file(CREATE_LINK ${dir}/private ${root}/${folder}/private SYMBOLIC)
  endif()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# tono_library(NAME SOURCES... [LINKS libs...])
# One static library per subsystem folder; headers are included as "folder/file.h", and
# a target finds the headers of its own folder and of the targets it links, no others.
# The folder's private/ headers ("folder/private/file.h") are found by the library alone
# (and by the tests that name it in PRIVATE_OF).
function(tono_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  tono_include_root(root ${CMAKE_CURRENT_SOURCE_DIR})
  target_include_directories(${name} PUBLIC ${root})
  if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/private)
    tono_private_root(private ${CMAKE_CURRENT_SOURCE_DIR})
    target_include_directories(${name} PRIVATE ${private})
    set_target_properties(${name} PROPERTIES TONO_PRIVATE_ROOT ${private})
  endif()
  if(ARG_LINKS)
    target_link_libraries(${name} PUBLIC ${ARG_LINKS})
  endif()
endfunction()

# tono_sees_private(TARGET LIB): TARGET finds LIB's private/ headers too.
function(tono_sees_private target lib)
  get_target_property(private ${lib} TONO_PRIVATE_ROOT)
  if(NOT private)
    message(FATAL_ERROR "${lib} has no private headers (it must be defined before ${target})")
  endif()
  target_include_directories(${target} PRIVATE ${private})
endfunction()

# tono_headers(NAME): a folder of headers alone, found by the targets that link NAME.
function(tono_headers name)
  add_library(${name} INTERFACE)
  tono_include_root(root ${CMAKE_CURRENT_SOURCE_DIR})
  target_include_directories(${name} INTERFACE ${root})
endfunction()

# tono_test(NAME LABEL label SOURCES... [LINKS libs...] [PRIVATE_OF libs...])
# A GoogleTest binary; every test in it carries the subsystem label for ctest -L. The
# tests of a library's own seams name it in PRIVATE_OF to find its private/ headers.
function(tono_test name)
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;LINKS;PRIVATE_OF" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  # The tests' own folder, and the folders of what they link.
  tono_include_root(root ${PROJECT_SOURCE_DIR}/tests)
  target_include_directories(${name} PRIVATE ${root})
  foreach(lib ${ARG_PRIVATE_OF})
    tono_sees_private(${name} ${lib})
  endforeach()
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
