# Cross-compiling for 32-bit x86 Windows with Debian's MinGW-w64 toolchain.
#
#   cmake -S . -B build --toolchain cmake/i686-w64-mingw32.cmake
#
# Debian packages: gcc-mingw-w64-i686-win32 and g++-mingw-w64-i686-win32
# (the compilers), binutils-mingw-w64-i686 (the resource compiler), and wine
# with wine32:i386 to run what it builds.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(TOOLCHAIN_PREFIX i686-w64-mingw32)

# Fails early, naming the Debian package that provides the missing tool.
function(find_cross_tool variable tool package)
  find_program(${variable} NAMES ${TOOLCHAIN_PREFIX}-${tool})
  if(NOT ${variable})
    message(FATAL_ERROR
      "${TOOLCHAIN_PREFIX}-${tool} not found: install the Debian package ${package} "
      "(apt-get install ${package}), or run scripts/build, which installs it.")
  endif()
endfunction()

# The compilers of the win32 thread model by their own names. Debian installs
# a posix variant beside them, and update-alternatives (or any link on PATH)
# decides which one the plain i686-w64-mingw32-g++ runs; that variant links
# another libgcc, which would show in the image.
find_cross_tool(CMAKE_C_COMPILER gcc-win32 gcc-mingw-w64-i686-win32)
find_cross_tool(CMAKE_CXX_COMPILER g++-win32 g++-mingw-w64-i686-win32)
find_cross_tool(CMAKE_RC_COMPILER windres binutils-mingw-w64-i686)

# windres runs i686-w64-mingw32-gcc as its preprocessor, whichever variant
# that names; it runs the C compiler above instead. Given a preprocessor,
# windres passes it none of its default arguments, so they are given here.
set(CMAKE_RC_FLAGS_INIT "--preprocessor=${CMAKE_C_COMPILER} --preprocessor-arg=-E \
--preprocessor-arg=-xc --preprocessor-arg=-DRC_INVOKED")

# The target's headers and libraries live under the toolchain's own root.
set(CMAKE_FIND_ROOT_PATH /usr/${TOOLCHAIN_PREFIX})

# Programs come from the build machine; libraries, headers and packages from
# the target's root only.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Target programs run under Wine. Only the tests need it, so a build without
# Wine still configures; the tests say what to install.
find_program(WINE_EXECUTABLE NAMES wine)
if(WINE_EXECUTABLE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${WINE_EXECUTABLE})
endif()
