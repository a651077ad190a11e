# End-to-end tests of alarms firing: snooze, dismiss, the sound, the callback
# script. lumo binds the API port, so they run one at a time.
lumo_test(lumo_firing_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/lumo_firing_test.cpp
          LIBS lumo_e2e_driver SERIAL LABELS e2e)
target_compile_definitions(lumo_firing_e2e_test PRIVATE LUMO_BINARY="$<TARGET_FILE:lumo>")
add_dependencies(lumo_firing_e2e_test lumo)
