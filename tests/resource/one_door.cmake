# The resource layer reaches the store through its seam alone: no file of
# src/resource other than seam*.cc calls the client's store requests, the
# service status check or the store file's own access, and no file tests
# for direct mode.
#   cmake -DSRC=<src/resource> -P one_door.cmake
file(GLOB files ${SRC}/*.cc ${SRC}/*.h)
set(pattern "KrpStoreKts[A-Za-z]*Mt|MtClientCheckMtStatus|MtClientRecentlyAdmitted|StoreForce[A-Za-z]*\\(|\\.direct|->direct")
set(found "")
foreach(f ${files})
  get_filename_component(name ${f} NAME)
  if(name MATCHES "^seam")
    continue()
  endif()
  file(STRINGS ${f} lines REGEX "${pattern}")
  foreach(l ${lines})
    # Comments and log lines may name what they explain.
    if(NOT l MATCHES "^[ \t]*//" AND NOT l MATCHES "KstLogPrintf")
      string(APPEND found "\n  ${name}: ${l}")
    endif()
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "store reached outside the seam:${found}")
endif()
