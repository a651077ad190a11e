# End-to-end tests of lumo's way out: alarms fired while quitting, the callback
# script and what it started, and the start after lumo was killed. lumo binds the
# API port, so they run one at a time.
lumo_test(lumo_exit_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/lumo_exit_test.cpp
          LIBS lumo_e2e_driver SERIAL LABELS e2e)
target_compile_definitions(lumo_exit_e2e_test PRIVATE LUMO_BINARY="$<TARGET_FILE:lumo>")
add_dependencies(lumo_exit_e2e_test lumo)
