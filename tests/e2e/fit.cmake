# End-to-end tests of screens that do not fit the terminal, any text in the
# fields, and suspending. lumo binds the API port, so they run one at a time.
lumo_test(lumo_fit_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/lumo_fit_test.cpp
          LIBS lumo_e2e_driver lumo_style fmt::fmt SERIAL LABELS e2e)
target_compile_definitions(lumo_fit_e2e_test PRIVATE LUMO_BINARY="$<TARGET_FILE:lumo>")
add_dependencies(lumo_fit_e2e_test lumo)
