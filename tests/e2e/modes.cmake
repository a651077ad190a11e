# End-to-end tests of a host instance and a client instance side by side. The
# host binds the API port, so they run one at a time.
lumo_test(lumo_modes_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/lumo_modes_test.cpp
          LIBS lumo_e2e_driver nlohmann_json::nlohmann_json SERIAL LABELS e2e)
target_compile_definitions(lumo_modes_e2e_test PRIVATE LUMO_BINARY="$<TARGET_FILE:lumo>")
add_dependencies(lumo_modes_e2e_test lumo)
