// A layer below lib/ that holds a Python reference; see ../lib/hiders.hpp.
#pragma once

#include "lib/py_ref.hpp"  // refused
