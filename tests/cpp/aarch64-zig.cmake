# zig's clang for aarch64 and glibc 2.36 (the C library of Debian's
# libc6-arm64-cross), with zig's libc++ linked in statically; the executables
# run under qemu user mode, so ctest and test discovery work as on the host.
# The paths come from the environment, which CMake's try_compile runs see too
# (they re-read this file without the cache):
#   TAVIK_ZIG              the zig executable (required)
#   TAVIK_QEMU             qemu-aarch64-static (default: found on PATH)
#   TAVIK_AARCH64_SYSROOT  the aarch64 C library (default: Debian's)
# (musl would allow a fully static build, but defines stdout as an
# expression, which a member of that name cannot survive, and words its
# system error texts differently from glibc.)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

if(NOT DEFINED ENV{TAVIK_ZIG} OR NOT EXISTS "$ENV{TAVIK_ZIG}")
  message(FATAL_ERROR "set TAVIK_ZIG to the zig executable (pip install ziglang) "
                      "to cross-build for aarch64")
endif()
set(tavik_zig "$ENV{TAVIK_ZIG}")
set(tavik_target aarch64-linux-gnu.2.36)
set(CMAKE_C_COMPILER "${tavik_zig}" cc -target ${tavik_target})
set(CMAKE_CXX_COMPILER "${tavik_zig}" c++ -target ${tavik_target})

# CMake takes the archiver as one program, without arguments: name zig and
# put its subcommand into the archive rules instead.
set(CMAKE_AR "${tavik_zig}")
set(CMAKE_RANLIB "${tavik_zig}")
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> ar qc <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> ar q <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_FINISH "<CMAKE_AR> ranlib <TARGET>")
endforeach()

if(DEFINED ENV{TAVIK_QEMU})
  set(tavik_qemu "$ENV{TAVIK_QEMU}")
else()
  find_program(tavik_qemu qemu-aarch64-static REQUIRED)
endif()
if(DEFINED ENV{TAVIK_AARCH64_SYSROOT})
  set(tavik_sysroot "$ENV{TAVIK_AARCH64_SYSROOT}")
else()
  set(tavik_sysroot /usr/aarch64-linux-gnu)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR "${tavik_qemu};-L;${tavik_sysroot}")
