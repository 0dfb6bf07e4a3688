# The gate thread: session lifecycle, upload events and the gate
# operations behind the HalvoPortal facade.
target_sources(velbrook_gates PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/GateFileOps.h ${CMAKE_CURRENT_LIST_DIR}/GateFileOps.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HGateWorkThread.h ${CMAKE_CURRENT_LIST_DIR}/HGateWorkThread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HGateWorkThreadFiles.cpp
  ${CMAKE_CURRENT_LIST_DIR}/GateResults.h ${CMAKE_CURRENT_LIST_DIR}/HGateWorkThreadOps.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HalvoPortal.h ${CMAKE_CURRENT_LIST_DIR}/HalvoPortal.cpp)
