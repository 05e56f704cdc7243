/*
 * Gets UTF-8 text out of Python objects by way of a temporary bytes object, whose contents are
 * copied into a std::string before it is released. Failures come back as an empty Optional, a null
 * PyRef or a fixed placeholder text, so the message builders at the end have something to show
 * even when an object misbehaves.
 */
#include "lib/object_text.hpp"

#include <cstddef>

namespace tavik {
namespace {

// The contents of a bytes object; nothing, with the exception pending, on failure.
Optional<std::string> bytes_of(PyObject* bytes) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    // Asking for the size lets embedded null bytes through; without it the call would reject them
    // with a ValueError.
    if (PyBytes_AsStringAndSize(bytes, &data, &size) < 0) return std::nullopt;
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

bool is_str(PyObject* object) noexcept {
    // Reads an inherited type flag, so no Python code runs and no exception can arise.
    return (PyType_GetFlags(Py_TYPE(object)) & Py_TPFLAGS_UNICODE_SUBCLASS) != 0;
}

Optional<std::string> encode_utf8(PyObject* text) {
    PyRef bytes = PyRef::steal(PyUnicode_AsUTF8String(text));
    if (!bytes) return std::nullopt;
    return bytes_of(bytes.get());
}

Optional<std::string> utf8_of(PyObject* text) {
    Optional<std::string> bytes = encode_utf8(text);
    if (!bytes) PyErr_Clear();
    return bytes;
}

PyRef str_attribute(PyTypeObject* type, const char* name) {
    PyRef value = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), name));
    if (!value) {
        PyErr_Clear();
        return {};
    }
    // A metaclass can answer the lookup with an object of another type.
    if (!is_str(value.get())) return {};
    return value;
}

std::string type_display_name(PyTypeObject* type) {
    PyRef name = str_attribute(type, "__qualname__");
    if (name) {
        if (Optional<std::string> text = utf8_of(name.get())) return *text;
    }
    return "<failed to extract type name>";
}

std::string cannot_convert_message(PyTypeObject* type, const char* target) {
    return "'" + type_display_name(type) + "' object cannot be converted to '" + target + "'";
}

std::string render(PyObject* object) {
    // str() may run code that drops the last other reference to the object.
    const PyRef keep = PyRef::borrow(object);
    PyRef text = PyRef::steal(PyObject_Str(object));
    if (!text) {
        // Reports the exception from str() and clears it, so the attribute lookup below starts
        // with none pending.
        PyErr_WriteUnraisable(object);
        PyRef name = str_attribute(Py_TYPE(object), "__name__");
        if (name) {
            if (Optional<std::string> type_name = utf8_of(name.get())) {
                return "<unprintable " + *type_name + " object>";
            }
        }
        return "<unprintable object>";
    }
    // Let lone surrogates through the encoder, then turn every invalid
    // sequence into U+FFFD, so the message is always valid UTF-8.
    PyRef raw = PyRef::steal(PyUnicode_AsEncodedString(text.get(), "utf-8", "surrogatepass"));
    if (!raw) {
        PyErr_Clear();
        return "<unprintable object>";
    }
    Optional<std::string> encoded = bytes_of(raw.get());
    if (!encoded) {
        PyErr_Clear();
        return "<unprintable object>";
    }
    // A lone U+D800 arrives here as the bytes ED A0 80, and each invalid byte becomes its own
    // U+FFFD, three in all.
    PyRef clean = PyRef::steal(
        PyUnicode_DecodeUTF8(encoded->data(), static_cast<Py_ssize_t>(encoded->size()), "replace"));
    if (!clean) {
        PyErr_Clear();
        return "<unprintable object>";
    }
    Optional<std::string> result = utf8_of(clean.get());
    return result ? *result : std::string("<unprintable object>");
}

}  // namespace tavik
