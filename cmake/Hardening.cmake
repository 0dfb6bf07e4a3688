# Debian's hardening baseline (what dpkg-buildflags gives a package) for
# every target of the build: the shipped programs and libraries, and the
# tests, so that the tests run the code as it ships.
#
#   -fstack-protector-strong -fstack-clash-protection   stack canaries and probes
#   -Wformat -Werror=format-security                     no format from data
#   -D_FORTIFY_SOURCE=2                                  checked libc calls
#   -Wl,-z,relro -Wl,-z,now                              read-only GOT, bound at start
#   PIE                                                  position-independent programs
#
# _FORTIFY_SOURCE only works with optimisation, so it is left out of
# builds without it (Debug, -O0); and out of the sanitizer builds: the
# checked variants (__memcpy_chk, __read_chk, ...) run inside libc, where
# the sanitizers' interceptors do not see them, so ASan and TSan would
# check less, not more. A packager's own _FORTIFY_SOURCE in CFLAGS or
# CXXFLAGS (dpkg-buildflags) is kept as given.
include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)

add_compile_options(-fstack-protector-strong -fstack-clash-protection -Wformat -Werror=format-security)
add_link_options(LINKER:-z,relro LINKER:-z,now)

# Optimising: the build type's own flags, or -O in CMAKE_<LANG>_FLAGS (a
# packager's None or Debug build with CFLAGS=-O2).
set(_velbrook_optimising_configs Release RelWithDebInfo MinSizeRel)
string(REPLACE ";" "," _configs "${_velbrook_optimising_configs}")
set(_velbrook_optimise_pattern "(^| )-O([1-3sgz]|fast)?( |$)")
foreach(lang C CXX)
  set(_velbrook_${lang}_flags_optimise OFF)
  if(" ${CMAKE_${lang}_FLAGS} " MATCHES "${_velbrook_optimise_pattern}")
    set(_velbrook_${lang}_flags_optimise ON)
  endif()
endforeach()
if(VELBROOK_SANITIZE STREQUAL "" AND NOT "${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS}" MATCHES "_FORTIFY_SOURCE")
  add_compile_options(
    "$<$<OR:$<CONFIG:${_configs}>,$<AND:$<COMPILE_LANGUAGE:C>,$<BOOL:${_velbrook_C_flags_optimise}>>,$<AND:$<COMPILE_LANGUAGE:CXX>,$<BOOL:${_velbrook_CXX_flags_optimise}>>>:-D_FORTIFY_SOURCE=2>")
endif()
