# RPC messages and authentication (AUTH_NONE, AUTH_UNIX).
qv_component(NAME rpc_msg SOURCES
    rpc_msg.cc auth_filters.cc auth_none.cc auth_unix.cc host_name.cc
    DEPS xdr)

qv_test(NAME rpc_msg_test SOURCES rpc_msg_test.cc auth_test.cc random_decode_test.cc
    COMPONENTS rpc_msg)
