// The interpreter's C API, limited to the stable ABI that the build selects.
#pragma once

// One build serves CPython 3.9 and every later 3.x only if it uses nothing
// newer than the 3.9 stable ABI.
#if !defined(Py_LIMITED_API) || Py_LIMITED_API != 0x03090000
#error "build against the limited API of Python 3.9: define Py_LIMITED_API=0x03090000"
#endif

#define PY_SSIZE_T_CLEAN
#include <Python.h>
