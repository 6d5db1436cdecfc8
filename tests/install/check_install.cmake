# Installs the build into a fresh prefix and checks that a user finds the programs, the
# README and the sample recording where they expect them. Run with
#   cmake -DBUILD=<build dir> -DPREFIX=<scratch prefix> -P check_install.cmake
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX}
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()
foreach(program acquire replay report frontend screentest)
  if(NOT EXISTS ${PREFIX}/bin/${program})
    message(FATAL_ERROR "bin/${program} is not installed")
  endif()
  execute_process(COMMAND ${PREFIX}/bin/${program} --help RESULT_VARIABLE ran OUTPUT_QUIET
                  ERROR_QUIET)
  if(NOT ran EQUAL 0)
    message(FATAL_ERROR "bin/${program} --help did not answer: ${ran}")
  endif()
endforeach()
foreach(file share/doc/tonoscope/README.md share/tonoscope/sample/pressure.txt
             share/tonoscope/sample/trigger.txt)
  if(NOT EXISTS ${PREFIX}/${file})
    message(FATAL_ERROR "${file} is not installed")
  endif()
endforeach()
# The Python package, when it is built, imports from its place under the prefix.
if(PYTHON)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${PREFIX}/${PYTHON_DIR}
                          PYTHONDONTWRITEBYTECODE=1
                          ${PYTHON} -c "import tonoscope; print(tonoscope._tonoscope.__file__)"
                  RESULT_VARIABLE imported OUTPUT_VARIABLE where ERROR_VARIABLE why)
  if(NOT imported EQUAL 0 OR NOT where MATCHES "^${PREFIX}/${PYTHON_DIR}/tonoscope/")
    message(FATAL_ERROR "the installed package tonoscope does not import: ${where}${why}")
  endif()
endif()
file(REMOVE_RECURSE ${PREFIX})
