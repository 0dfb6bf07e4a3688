# Where `cmake --install` and the Debian package put the client's files,
# relative to the prefix. The programs find the libraries (RUNPATH) and the
# client its companion relative to their own location, so every prefix
# works; the build tree keeps its own layout (<build>/bin).
#
#   bin/                       the client program
#   libexec/velbrook/          the overlay companion: an internal helper,
#                              started only by the client
#   lib/<multiarch>/velbrook/  our two shared libraries, private to the
#                              programs (lib/velbrook where the compiler
#                              names no multiarch folder)
#
# Debian keeps private libraries in /usr/lib/<multiarch>/<package> or
# /usr/lib/<package>; the first also keeps CPack from giving the package
# ldconfig calls, which only the loader's own folders need.
set(VELBROOK_HELPER_DIR libexec/velbrook)
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(VELBROOK_PRIVATE_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE}/velbrook)
else()
  set(VELBROOK_PRIVATE_LIBDIR lib/velbrook)
endif()
