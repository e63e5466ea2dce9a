# Client handles: UDP and TCP transports, clnt_create, error texts, port
# mapper client, program database, and the runtime's OS helpers (net.h).
qv_component(NAME rpc_client SOURCES
    net.cc client_handle.cc client_udp.cc client_tcp.cc clnt_create.cc clnt_errors.cc
    pmap_client.cc rpcdb.cc client_pipe.cc client_raw.cc
    DEPS rpc_msg rpc_local xdr)

set(QV_CLIENT_FAKES test_fakes.cc)
qv_test(NAME rpc_client_test
        SOURCES clnt_errors_test.cc rpcdb_test.cc
        COMPONENTS rpc_client LABELS threads)
qv_test(NAME rpc_client_transport_test
        SOURCES client_udp_test.cc client_tcp_test.cc ${QV_CLIENT_FAKES}
        COMPONENTS rpc_client LABELS threads)
qv_test(NAME rpc_client_pmap_test
        SOURCES pmap_client_test.cc ${QV_CLIENT_FAKES}
        COMPONENTS rpc_client LABELS netns threads)
if(NOT QV_SANITIZE)
  # Replaces malloc, which the sanitizers own.
  qv_test(NAME rpc_client_alloc_test
          SOURCES call_alloc_test.cc ${QV_CLIENT_FAKES}
          COMPONENTS rpc_client LIBS qv_alloc_counter)
endif()

# Independent peers: a libtirpc server generated from tirpc_peer/calc.x
# (its own executable, never linked with our objects) and rpcbind.
qv_find_peers(have_peers FOR rpc_client_peer_test PEERS rpcgen tirpc rpcbind)
if(QV_BUILD_TESTS AND have_peers)
  set(peer_src ${CMAKE_CURRENT_LIST_DIR}/tirpc_peer)
  set(peer_gen ${CMAKE_CURRENT_BINARY_DIR}/calc_peer)
  file(MAKE_DIRECTORY ${peer_gen})
  add_custom_command(
      OUTPUT ${peer_gen}/calc.h ${peer_gen}/calc_svc.c ${peer_gen}/calc_xdr.c
      COMMAND ${CMAKE_COMMAND} -E copy ${peer_src}/calc.x ${peer_gen}/calc.x
      COMMAND ${QV_RPCGEN} -h -o calc.h calc.x
      COMMAND ${QV_RPCGEN} -m -o calc_svc.c calc.x
      COMMAND ${QV_RPCGEN} -c -o calc_xdr.c calc.x
      WORKING_DIRECTORY ${peer_gen}
      DEPENDS ${peer_src}/calc.x
      COMMENT "rpcgen calc.x")
  add_executable(rpc_client_calc_peer ${peer_src}/calc_server.c ${peer_gen}/calc_svc.c
                 ${peer_gen}/calc_xdr.c)
  target_include_directories(rpc_client_calc_peer PRIVATE ${peer_gen} ${QV_TIRPC_INCLUDE})
  target_link_libraries(rpc_client_calc_peer PRIVATE ${QV_TIRPC_LIBRARY})
  qv_peer_executable(rpc_client_calc_peer)

  qv_test(NAME rpc_client_peer_test
          SOURCES client_peers_test.cc ${QV_CLIENT_FAKES} test_process.cc
          COMPONENTS rpc_client LABELS peer netns)
  target_compile_definitions(rpc_client_peer_test PRIVATE
      QV_CALC_PEER="$<TARGET_FILE:rpc_client_calc_peer>" QV_RPCBIND="${QV_RPCBIND}")
  add_dependencies(rpc_client_peer_test rpc_client_calc_peer)
endif()
