# iproute2's libnetlink and libgenl, built from the source package that
# scripts/setup unpacks, as a position-independent static archive that is
# linked whole into libnlapi.so (which then exports their functions).
if(NOT EXISTS "${IPROUTE2_SRC}/lib/libnetlink.c")
  message(FATAL_ERROR "iproute2 source not found in ${IPROUTE2_SRC}: run scripts/setup first")
endif()

add_library(iproute2_netlink STATIC
  ${CMAKE_SOURCE_DIR}/common/src/nlapi/netlink/libnetlink_unit.c
  ${CMAKE_SOURCE_DIR}/common/src/nlapi/netlink/libgenl_unit.c)
target_include_directories(iproute2_netlink PRIVATE
  ${IPROUTE2_SRC}/include ${IPROUTE2_SRC}/include/uapi ${IPROUTE2_SRC}/lib)
target_compile_definitions(iproute2_netlink PRIVATE _GNU_SOURCE _FILE_OFFSET_BITS=64)
target_compile_options(iproute2_netlink PRIVATE -w)
set_target_properties(iproute2_netlink PROPERTIES POSITION_INDEPENDENT_CODE ON)
set(IPROUTE2_INCLUDE_DIR "${IPROUTE2_SRC}/include")
