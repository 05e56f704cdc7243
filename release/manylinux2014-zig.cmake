# Builds for glibc 2.17 (manylinux2014) with zig's clang, which brings
# glibc 2.17 symbol stubs and links its own libc++ statically.
# ZIG names the zig executable (the PyPI ziglang package ships one).
if(NOT DEFINED ENV{ZIG})
  message(FATAL_ERROR "set ZIG to the zig executable, e.g. from the ziglang package")
endif()
file(TO_CMAKE_PATH "$ENV{ZIG}" _tavik_zig)
set(CMAKE_C_COMPILER "${_tavik_zig}" cc -target x86_64-linux-gnu.2.17)
set(CMAKE_CXX_COMPILER "${_tavik_zig}" c++ -target x86_64-linux-gnu.2.17)

# The unwinder must be the system's libgcc_s, not zig's static libunwind:
# glibc ends a thread (pthread_exit, as the interpreter does to a daemon
# thread at exit) by a forced unwind through libgcc_s, which calls the
# module's personality routine, and that routine must read libgcc_s's
# unwind context with libgcc_s's own functions. Named before the objects,
# the shared library defines the _Unwind_ symbols, so zig's copy is not
# linked in. manylinux2014 allows libgcc_s.so.1.
foreach(_tavik_dir /lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu /lib64 /usr/lib64)
  if(EXISTS "${_tavik_dir}/libgcc_s.so.1")
    set(_tavik_libgcc_s "${_tavik_dir}/libgcc_s.so.1")
    break()
  endif()
endforeach()
if(NOT _tavik_libgcc_s)
  message(FATAL_ERROR "libgcc_s.so.1 not found (Debian: libgcc-s1)")
endif()
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_tavik_libgcc_s}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_tavik_libgcc_s}")
