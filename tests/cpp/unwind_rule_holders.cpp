// Holders that would hide an unwind from a release behind a noexcept
// destructor: each case must fail to compile, refused by the aliases of the
// unwind rule (lib/py_ref.hpp). Without a case, what the module itself holds
// must compile.
#include <array>
#include <string>

#include "lib/binding.hpp"
#include "lib/error_record.hpp"

namespace tavik {

struct HoldsReference {
    PyRef ref;
};

#if defined(CASE_OPTIONAL_MEMBER)
struct Holder {
    Optional<PyRef> held;
};
#endif
#if defined(CASE_ARRAY_OF_OPTIONAL)
using Held = std::array<Optional<PyRef>, 1>;
#endif
#if defined(CASE_OPTIONAL_OF_HOLDER)
using Held = Optional<HoldsReference>;
#endif
#if defined(CASE_VECTOR_OF_RECORDS)
using Held = Vector<ErrorRecord>;
#endif
#if defined(CASE_RESULT_OF_OPTIONAL)
using Pairs = std::array<HoldsReference, 2>;
Outcome<Optional<Pairs>> held(Unexpected<ErrorRecord>{ErrorRecord::internal("")});
#endif
#if !defined(REFUSED_CASE)
struct Holder {
    Optional<std::string> text;
    Vector<std::string> texts;
    ArgumentSlots slots;
    std::array<HoldsReference, 2> refs;
    Outcome<Vector<std::string>> result;
};
static_assert(!ReleasesNoReference<Holder>);
#endif

}  // namespace tavik
