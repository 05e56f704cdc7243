// The module's internal-failure exception, raised in an embedded interpreter.

#include <gtest/gtest.h>

#include <string>

#include "lib/error_record.hpp"

namespace {

struct Fetched {
    tavik::PyRef type;
    tavik::PyRef value;
};

Fetched fetch_normalized() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    const tavik::PyRef unused_traceback = tavik::PyRef::steal(traceback);
    return {tavik::PyRef::steal(type), tavik::PyRef::steal(value)};
}

std::string text_of(PyObject* object) {
    tavik::PyRef text = tavik::PyRef::steal(PyObject_Str(object));
    if (!text) return "<str failed>";
    tavik::PyRef bytes = tavik::PyRef::steal(PyUnicode_AsUTF8String(text.get()));
    return bytes ? PyBytes_AsString(bytes.get()) : "<encoding failed>";
}

// The class is made by the process's first internal failure; this is the
// only test here, so that failure is the first.
TEST(InternalFailure, IsRaisedWhenTheFirstOneFindsAnExceptionPending) {
    Py_InitializeEx(0);
    ASSERT_TRUE(Py_IsInitialized());

    PyErr_SetString(PyExc_ValueError, "pending before");
    tavik::raise_internal_failure("the fault");
    Fetched first = fetch_normalized();
    ASSERT_TRUE(first.value) << "nothing raised";
    EXPECT_TRUE(tavik::is_internal_failure(first.value.get())) << text_of(first.type.get());
    EXPECT_EQ(text_of(first.value.get()), "the fault");
    tavik::PyRef bases = tavik::PyRef::steal(PyObject_GetAttrString(first.type.get(), "__bases__"));
    ASSERT_TRUE(bases);
    EXPECT_EQ(PyTuple_Size(bases.get()), 1);
    EXPECT_EQ(PyTuple_GetItem(bases.get(), 0), PyExc_BaseException);
    EXPECT_FALSE(PyErr_Occurred());

    // Created once: later failures raise the same class.
    PyErr_SetString(PyExc_KeyError, "pending again");
    tavik::raise_internal_failure("");
    Fetched second = fetch_normalized();
    EXPECT_EQ(second.type.get(), first.type.get());
    EXPECT_EQ(text_of(second.value.get()), "internal failure");
}

}  // namespace
