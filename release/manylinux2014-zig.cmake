# Builds for glibc 2.17 (manylinux2014) with zig's clang, which brings
# glibc 2.17 symbol stubs and links its own libc++ statically.
# ZIG names the zig executable (the PyPI ziglang package ships one).
# TAVIK_ARCH names the target processor, x86_64 (the default) or aarch64;
# another than the host's makes this a cross build.
# TAVIK_LIBGCC_S names the target's libgcc_s.so.1 when the system's library
# directories do not hold it (a cross build's never do).
if(NOT DEFINED ENV{ZIG})
  message(FATAL_ERROR "set ZIG to the zig executable, e.g. from the ziglang package")
endif()
file(TO_CMAKE_PATH "$ENV{ZIG}" _tavik_zig)
set(_tavik_arch x86_64)
if(DEFINED ENV{TAVIK_ARCH})
  set(_tavik_arch "$ENV{TAVIK_ARCH}")
endif()
if(NOT _tavik_arch MATCHES "^(x86_64|aarch64)$")
  message(FATAL_ERROR "TAVIK_ARCH is ${_tavik_arch}; x86_64 and aarch64 are known")
endif()
if(NOT _tavik_arch STREQUAL CMAKE_HOST_SYSTEM_PROCESSOR)
  set(CMAKE_SYSTEM_NAME Linux)
  set(CMAKE_SYSTEM_PROCESSOR ${_tavik_arch})
endif()
set(CMAKE_C_COMPILER "${_tavik_zig}" cc -target ${_tavik_arch}-linux-gnu.2.17)
set(CMAKE_CXX_COMPILER "${_tavik_zig}" c++ -target ${_tavik_arch}-linux-gnu.2.17)

# The unwinder must be the system's libgcc_s, not zig's static libunwind:
# glibc ends a thread (pthread_exit, as the interpreter does to a daemon
# thread at exit) by a forced unwind through libgcc_s, which calls the
# module's personality routine, and that routine must read libgcc_s's
# unwind context with libgcc_s's own functions. Named before the objects,
# the shared library defines the _Unwind_ symbols, so zig's copy is not
# linked in. manylinux2014 allows libgcc_s.so.1.
if(DEFINED ENV{TAVIK_LIBGCC_S})
  file(TO_CMAKE_PATH "$ENV{TAVIK_LIBGCC_S}" _tavik_libgcc_s)
  if(NOT EXISTS "${_tavik_libgcc_s}")
    message(FATAL_ERROR "TAVIK_LIBGCC_S names ${_tavik_libgcc_s}, which does not exist")
  endif()
elseif(_tavik_arch STREQUAL CMAKE_HOST_SYSTEM_PROCESSOR)
  foreach(_tavik_dir /lib/${_tavik_arch}-linux-gnu /usr/lib/${_tavik_arch}-linux-gnu /lib64
                     /usr/lib64)
    if(EXISTS "${_tavik_dir}/libgcc_s.so.1")
      set(_tavik_libgcc_s "${_tavik_dir}/libgcc_s.so.1")
      break()
    endif()
  endforeach()
endif()
if(NOT _tavik_libgcc_s)
  message(FATAL_ERROR "libgcc_s.so.1 for ${_tavik_arch} not found (Debian: libgcc-s1); "
                      "TAVIK_LIBGCC_S may name it")
endif()
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_tavik_libgcc_s}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_tavik_libgcc_s}")

# Debian's Python headers split pyconfig.h by processor: Python.h includes
# <x86_64-linux-gnu/python3.X/pyconfig.h>, which lies below /usr/include, a
# folder zig's clang rightly does not search (its own C library's headers
# stand for the system's). A folder of links to those pyconfig folders
# alone is searched after all others instead; a cross build takes the
# host's, which has the same sizes on the two 64-bit targets.
file(GLOB _tavik_pyconfigs /usr/include/${CMAKE_HOST_SYSTEM_PROCESSOR}-linux-gnu/python3*/pyconfig.h)
if(_tavik_pyconfigs)
  set(_tavik_multiarch "${CMAKE_BINARY_DIR}/multiarch-python")
  foreach(_tavik_pyconfig IN LISTS _tavik_pyconfigs)
    get_filename_component(_tavik_folder "${_tavik_pyconfig}" DIRECTORY)
    get_filename_component(_tavik_version "${_tavik_folder}" NAME)
    file(MAKE_DIRECTORY "${_tavik_multiarch}/${_tavik_arch}-linux-gnu")
    if(NOT EXISTS "${_tavik_multiarch}/${_tavik_arch}-linux-gnu/${_tavik_version}")
      file(CREATE_LINK "${_tavik_folder}"
           "${_tavik_multiarch}/${_tavik_arch}-linux-gnu/${_tavik_version}" SYMBOLIC)
    endif()
  endforeach()
  string(APPEND CMAKE_C_FLAGS_INIT " -idirafter ${_tavik_multiarch}")
  string(APPEND CMAKE_CXX_FLAGS_INIT " -idirafter ${_tavik_multiarch}")
endif()
