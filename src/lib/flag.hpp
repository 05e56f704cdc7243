// A flag parameter as the operations see it: None or left out is Absent.
#pragma once

namespace tavik {

enum class Flag { Absent, True, False };

}  // namespace tavik
