# Independent peers the tests run against (never linked with our objects):
# libtirpc, rpcgen, rpcbind, rpcinfo.
#
# qv_find_peers(<result> FOR <what> PEERS <peer>...)
# Finds each peer once per build tree and sets <result> to TRUE when all of
# them are there. Otherwise <result> is FALSE and a warning names <what> and
# the Debian packages that bring the missing peers, so a build without them
# says what it leaves out. Found peers: QV_TIRPC_INCLUDE and
# QV_TIRPC_LIBRARY (tirpc), QV_RPCGEN, QV_RPCBIND, QV_RPCINFO.
function(qv_find_peers result)
  cmake_parse_arguments(P "" "FOR" "PEERS" ${ARGN})
  set(missing "")
  foreach(peer IN LISTS P_PEERS)
    if(peer STREQUAL "tirpc")
      find_path(QV_TIRPC_INCLUDE rpc/rpc.h PATHS /usr/include/tirpc NO_DEFAULT_PATH)
      find_library(QV_TIRPC_LIBRARY tirpc)
      if(NOT QV_TIRPC_INCLUDE OR NOT QV_TIRPC_LIBRARY)
        list(APPEND missing libtirpc-dev)
      endif()
    elseif(peer STREQUAL "rpcgen")
      find_program(QV_RPCGEN rpcgen)
      if(NOT QV_RPCGEN)
        list(APPEND missing rpcsvc-proto)
      endif()
    elseif(peer STREQUAL "rpcbind" OR peer STREQUAL "rpcinfo")
      string(TOUPPER ${peer} name)
      find_program(QV_${name} ${peer} PATHS /usr/sbin /sbin)
      if(NOT QV_${name})
        list(APPEND missing rpcbind)
      endif()
    else()
      message(FATAL_ERROR "qv_find_peers: unknown peer '${peer}'")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES missing)
  if(missing)
    list(JOIN missing ", " packages)
    message(WARNING "${P_FOR} not built: needs ${packages} (scripts/packages.txt)")
    set(${result} FALSE PARENT_SCOPE)
  else()
    set(${result} TRUE PARENT_SCOPE)
  endif()
endfunction()
