# End-to-end tests of lumo heard through a private sound server, and of every way
# out stopping the sound. lumo binds the API port, so they run one at a time.
lumo_test(lumo_sound_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/lumo_sound_test.cpp
          LIBS lumo_e2e_driver SERIAL LABELS e2e)
target_compile_definitions(lumo_sound_e2e_test PRIVATE LUMO_BINARY="$<TARGET_FILE:lumo>")
add_dependencies(lumo_sound_e2e_test lumo)
