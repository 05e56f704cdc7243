# Builds for glibc 2.17 (manylinux2014) with zig's clang, which brings
# glibc 2.17 symbol stubs and links its own libc++ statically.
# ZIG names the zig executable (the PyPI ziglang package ships one).
if(NOT DEFINED ENV{ZIG})
  message(FATAL_ERROR "set ZIG to the zig executable, e.g. from the ziglang package")
endif()
file(TO_CMAKE_PATH "$ENV{ZIG}" _tavik_zig)
set(CMAKE_C_COMPILER "${_tavik_zig}" cc -target x86_64-linux-gnu.2.17)
set(CMAKE_CXX_COMPILER "${_tavik_zig}" c++ -target x86_64-linux-gnu.2.17)
