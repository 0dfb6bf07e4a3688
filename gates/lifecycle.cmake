# The gate thread: session lifecycle and upload events.
target_sources(velbrook_gates PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/GateFileOps.h ${CMAKE_CURRENT_LIST_DIR}/GateFileOps.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HGateWorkThread.h ${CMAKE_CURRENT_LIST_DIR}/HGateWorkThread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HGateWorkThreadFiles.cpp)
