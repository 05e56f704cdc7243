// The text of Python objects for messages and conversions: their UTF-8
// bytes, str() made printable, type names. Only encode_utf8 leaves an
// exception pending.
#pragma once

#include <string>

#include "lib/py_ref.hpp"

namespace tavik {

// True for str and its subclasses.
bool is_str(PyObject* object) noexcept;

// The UTF-8 bytes of a str, or nothing with the interpreter's exception
// pending when it cannot be encoded (a lone surrogate, say).
Optional<std::string> encode_utf8(PyObject* text);
// The same, leaving nothing pending on failure.
Optional<std::string> utf8_of(PyObject* text);

// A str attribute of a type, or nothing when it cannot be read or is no str.
PyRef str_attribute(PyTypeObject* type, const char* name);

// The text of an object for messages: str(), made valid UTF-8 (surrogates
// become U+FFFD), or "<unprintable ... object>" when str() fails.
std::string render(PyObject* object);

// A type's __qualname__, or "<failed to extract type name>".
std::string type_display_name(PyTypeObject* type);

// "'<type>' object cannot be converted to '<target>'".
std::string cannot_convert_message(PyTypeObject* type, const char* target);

}  // namespace tavik
