# The overlay sender: queued overlay requests to the companion program
# over the platform's local message socket.
target_sources(velbrook_gates PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/CountingSemaphore.h
  ${CMAKE_CURRENT_LIST_DIR}/OverlayWire.h ${CMAKE_CURRENT_LIST_DIR}/OverlayWire.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FileAutoOverlayIcon.h ${CMAKE_CURRENT_LIST_DIR}/FileAutoOverlayIcon.cpp)
