# End-to-end tests of lumo's main screen and its two forms. Every lumo here
# binds the API port, so they run one at a time.
foreach(topic screen forms)
  lumo_test(lumo_${topic}_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/lumo_${topic}_test.cpp
            LIBS lumo_e2e_driver SERIAL LABELS e2e)
  target_compile_definitions(lumo_${topic}_e2e_test PRIVATE LUMO_BINARY="$<TARGET_FILE:lumo>")
  add_dependencies(lumo_${topic}_e2e_test lumo)
endforeach()
