# Tests of the overlay sender: a fake companion in process, and the real
# companion program when it is part of the build. The program gets a
# private runtime folder of its own.
gates_test(gates_overlay_test
  OverlayTestRuntime.cpp FakeCompanion.h FakeCompanion.cpp
  overlay_wire_test.cpp file_auto_overlay_icon_test.cpp overlay_companion_e2e_test.cpp)
if(TARGET velbrook-overlay-companion)
  target_compile_definitions(gates_overlay_test PRIVATE
    COMPANION_PATH="$<TARGET_FILE:velbrook-overlay-companion>")
  add_dependencies(gates_overlay_test velbrook-overlay-companion)
endif()
