# cmake -DFILE=<file> -DLIMIT=<bytes> -P check_size.cmake: fails when the file is larger.
file(SIZE "${FILE}" size)
if(size GREATER LIMIT)
  file(REMOVE "${FILE}")
  message(FATAL_ERROR "${FILE} has ${size} bytes, more than ${LIMIT}")
endif()
