# Fails when the checked-in layout table differs from the one just generated.
# cmake -DGENERATED=a.inc -DCHECKED_IN=b.inc -P check_table.cmake
file(READ "${GENERATED}" generated)
if(EXISTS "${CHECKED_IN}")
  file(READ "${CHECKED_IN}" checked_in)
else()
  set(checked_in "")
endif()
if(NOT generated STREQUAL checked_in)
  message(FATAL_ERROR "The layout table is out of date; after checking the change:\n"
                      "  cp ${GENERATED} ${CHECKED_IN}")
endif()
