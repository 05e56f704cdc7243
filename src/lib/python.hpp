// The interpreter's C API, limited to the stable ABI that the build selects.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
