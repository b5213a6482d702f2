# The Python binding's benchmark (bench/python_bench.py, against pyroute2):
# bench/run runs it as it runs the programs here, through this wrapper, with
# the binding of the same build.
if(TARGET nlapi_python)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/python_bench
    CONTENT "#!/bin/sh\nPYTHONPATH=${PROJECT_BINARY_DIR}/python exec ${NLAPI_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/python_bench.py \"$@\"\n"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  # In the benchmarks' folder, so that their build (bench/all) builds the binding too.
  add_custom_target(python_bench ALL DEPENDS nlapi_python)
endif()
