# Warnings for our own targets only; third-party headers come in as SYSTEM.
function(velbrook_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(VELBROOK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
option(VELBROOK_WERROR "Treat warnings as errors" OFF)
