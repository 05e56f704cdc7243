/*
 * Turns a Python call into C++ values in two stages. bind_arguments first sorts the positional and
 * keyword objects into owned slots and reports errors about the call's shape; a converter then
 * checks one slot at a time and names the parameter in its errors. Conversion can run Python code,
 * so the types and objects in use are held by reference across it. Failures travel back as error
 * records, with a pending interpreter error fetched into the record first.
 */
#include "lib/binding.hpp"

#include <cstring>
#include <string_view>

#include "lib/object_text.hpp"

namespace tavik {
namespace {

bool str_equals(PyObject* text, const char* ascii) noexcept {
    return PyUnicode_CompareWithASCIIString(text, ascii) == 0;
}

// A TypeError for a parameter in its final form: the message prefixed with
// the parameter name, and the display of any implicit context suppressed.
ErrorRecord argument_error(const char* parameter, const std::string& message, PyRef cause = {}) {
    const std::string text = std::string("argument '") + parameter + "': " + message;
    PyRef text_object = PyRef::steal(
        PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    if (!text_object) return ErrorRecord::fetch();
    PyRef error =
        PyRef::steal(PyObject_CallFunctionObjArgs(PyExc_TypeError, text_object.get(), nullptr));
    if (!error) return ErrorRecord::fetch();
    // Setting the cause, even to nothing, is what suppresses the context.
    PyException_SetCause(error.get(), cause.release());
    return ErrorRecord::of_exception(PyRef::borrow(PyExc_TypeError), std::move(error), {});
}

// Takes the pending conversion error: a plain TypeError is rewritten for the
// parameter (keeping its cause), anything else is passed on unchanged.
ErrorRecord rewrap_pending(const char* parameter) {
    // Fetching clears the pending error and normalises it, so render() below gets an exception
    // object and runs with nothing pending.
    ErrorRecord error = ErrorRecord::fetch();
    PyObject* value = error.exception_value();
    // The type is compared by identity, so a subclass of TypeError is also passed on unchanged.
    if (error.exception_type() != PyExc_TypeError || !value) return error;
    PyRef cause = PyRef::steal(PyException_GetCause(value));
    return argument_error(parameter, render(value), std::move(cause));
}

// numpy's boolean scalar type is named "bool_" in numpy 1.x and "bool" in 2.x.
bool is_numpy_bool_type(PyTypeObject* type) {
    // Reading __module__ may run code that frees the type before __name__ is read.
    const PyRef keep = PyRef::borrow(reinterpret_cast<PyObject*>(type));
    PyRef module = str_attribute(type, "__module__");
    if (!module || !str_equals(module.get(), "numpy")) return false;
    PyRef name = str_attribute(type, "__name__");
    return name && (str_equals(name.get(), "bool_") || str_equals(name.get(), "bool"));
}

// Calls __bool__ by hand in three steps: look it up on the type, bind it to the object, call it
// without arguments. The lookup skips the instance, as the interpreter's own special method lookup
// does, so an instance attribute of that name has no effect.
Outcome<Flag> convert_numpy_bool(PyObject* object, const char* parameter) {
    // Held, since the lookups below may run code that gives the object another class.
    const PyRef type = PyRef::borrow(reinterpret_cast<PyObject*>(Py_TYPE(object)));
    PyObject* type_object = type.get();
    PyRef method = PyRef::steal(PyObject_GetAttrString(type_object, "__bool__"));
    if (!method) {
        PyErr_Clear();
        return unexpected(
            argument_error(parameter, "object of type '" + render(type_object) +
                                          "' does not define a '__bool__' conversion"));
    }
    // Bind a descriptor to the object. The descriptor-get slot of a built-in
    // type cannot be read through the limited API on 3.9, so go through the
    // descriptor type's __get__ attribute instead.
    PyRef getter = PyRef::steal(
        PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(method.get())), "__get__"));
    if (getter) {
        // The getter was read from the descriptor's type and is unbound, so the descriptor itself
        // goes in as the first argument, ahead of the object and its type.
        method = PyRef::steal(
            PyObject_CallFunctionObjArgs(getter.get(), method.get(), object, type_object, nullptr));
        if (!method) return unexpected(rewrap_pending(parameter));
    } else {
        // Without __get__ the attribute is called as it stands, without the object. The failed
        // lookup's error must be gone before that call.
        PyErr_Clear();
    }
    PyRef result = PyRef::steal(PyObject_CallObject(method.get(), nullptr));
    if (!result) return unexpected(rewrap_pending(parameter));
    // bool cannot be subclassed, so this identity test is complete. A __bool__ that returns 1 is
    // refused, not converted.
    if (Py_TYPE(result.get()) != &PyBool_Type) {
        return unexpected(
            argument_error(parameter, cannot_convert_message(Py_TYPE(result.get()), "PyBool")));
    }
    return result.get() == Py_True ? Flag::True : Flag::False;
}

std::string missing_arguments_message(const FunctionDescriptor& function,
                                      const std::string_view* names, std::size_t count) {
    std::string message = std::string(function.name) + "() missing " + std::to_string(count) +
                          " required positional argument" + (count == 1 ? "" : "s") + ": ";
    for (std::size_t i = 0; i < count; ++i) {
        // Two names give 'a' and 'b'. Three give 'a', 'b', and 'c': at i = 1 the separator is a
        // plain comma, and at i = 2, where i + 1 equals the count, it is the comma with "and".
        if (i > 0) message += count == 2 ? " and " : (i + 1 == count ? ", and " : ", ");
        message += "'";
        message += names[i];
        message += "'";
    }
    return message;
}

}  // namespace

// The checks run in a fixed order: too many positionals, then bad keywords, then missing
// arguments. A call with several mistakes reports the first of these. The function must not have
// more parameters than there are slots, which describe() enforces at compile time.
Outcome<ArgumentSlots> bind_arguments(const FunctionDescriptor& function, PyObject* args,
                                      PyObject* kwargs) {
    ArgumentSlots slots{};
    const std::size_t total = function.parameters.size();
    const Py_ssize_t given_count = args ? PyTuple_Size(args) : 0;
    // A negative size means the interpreter has set an error. It must be caught before the cast,
    // which would turn -1 into a huge count.
    if (given_count < 0) return fail_pending();
    const std::size_t given = static_cast<std::size_t>(given_count);
    // Stopping at total keeps the index inside the slots; surplus arguments are counted in the
    // error below.
    for (std::size_t i = 0; i < given && i < total; ++i) {
        slots[i] = PyRef::borrow(PyTuple_GetItem(args, static_cast<Py_ssize_t>(i)));
    }
    if (given > total) {
        return fail(ExceptionKind::TypeError,
                    std::string(function.name) + "() takes from " +
                        std::to_string(function.required_count) + " to " + std::to_string(total) +
                        " positional arguments but " + std::to_string(given) + " were given");
    }

    if (kwargs) {
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &position, &key, &value)) {
            // total stands for "no match". A key that is not a str, one without UTF-8 text and an
            // unknown name all keep it and get the same error.
            std::size_t match = total;
            if (is_str(key)) {
                if (Optional<std::string> name = utf8_of(key)) {
                    for (std::size_t i = 0; i < total; ++i) {
                        if (*name == function.parameters[i]) {
                            match = i;
                            break;
                        }
                    }
                }
            }
            if (match == total) {
                return fail(ExceptionKind::TypeError,
                            std::string(function.name) + "() got an unexpected keyword argument '" +
                                render(key) + "'");
            }
            // A filled slot means the parameter already has a value, as in f(1, a=2) when a comes
            // first.
            if (slots[match]) {
                return fail(ExceptionKind::TypeError, std::string(function.name) +
                                                          "() got multiple values for argument '" +
                                                          function.parameters[match] + "'");
            }
            slots[match] = PyRef::borrow(value);
        }
    }

    // With enough positionals the required slots are all filled. Otherwise keywords may have
    // filled the rest: with two required, one positional and the second by name, nothing is
    // missing.
    if (given < function.required_count) {
        std::string_view missing[std::tuple_size_v<ArgumentSlots>];
        std::size_t missing_count = 0;
        for (std::size_t i = 0; i < function.required_count; ++i) {
            if (!slots[i]) missing[missing_count++] = function.parameters[i];
        }
        if (missing_count) {
            return fail(ExceptionKind::TypeError,
                        missing_arguments_message(function, missing, missing_count));
        }
    }
    return slots;
}

// The object must not be null, so an optional parameter's slot goes through convert_optional_text
// instead.
Outcome<std::string> convert_text(PyObject* object, const char* parameter) {
    if (!is_str(object)) {
        return unexpected(
            argument_error(parameter, cannot_convert_message(Py_TYPE(object), "PyString")));
    }
    Optional<std::string> text = encode_utf8(object);
    // rewrap_pending takes the error that the encoding left pending, so no interpreter call may
    // come between the two.
    if (!text) return unexpected(rewrap_pending(parameter));
    return std::move(*text);
}

Outcome<Optional<std::string>> convert_optional_text(PyObject* object, const char* parameter) {
    // An empty str is not absent: it comes back as a present, empty text.
    if (!object || object == Py_None) return Optional<std::string>();
    Outcome<std::string> text = convert_text(object, parameter);
    if (!text) return pass_on(std::move(text));
    return Optional<std::string>(std::move(text).value());
}

// Truthiness is not used: 1 or "yes" is a TypeError. Real bools are settled before the numpy test,
// which has to read attributes of the type.
Outcome<Flag> convert_flag(PyObject* object, const char* parameter) {
    if (!object || object == Py_None) return Flag::Absent;
    if (Py_TYPE(object) == &PyBool_Type) return object == Py_True ? Flag::True : Flag::False;
    if (is_numpy_bool_type(Py_TYPE(object))) return convert_numpy_bool(object, parameter);
    return unexpected(argument_error(parameter, cannot_convert_message(Py_TYPE(object), "PyBool")));
}

}  // namespace tavik
