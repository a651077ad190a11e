# End-to-end tests of alarms lost while lumo was stopped or not running, the
# next-ring texts and the mark of alarms that can never ring. lumo binds the
# API port, so they run one at a time.
lumo_test(lumo_missed_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/lumo_missed_test.cpp
          LIBS lumo_e2e_driver SERIAL LABELS e2e)
target_compile_definitions(lumo_missed_e2e_test PRIVATE LUMO_BINARY="$<TARGET_FILE:lumo>")
add_dependencies(lumo_missed_e2e_test lumo)
