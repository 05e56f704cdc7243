// A minimal expected-like result: either a value or an error, never both.
// Every layer's expected failures travel as these values. Running out of
// memory does not: std::bad_alloc may leave any layer (the JSON values, the
// byte buffer, the standard library's own allocations), and the call
// boundary in lib/module.cpp turns it into an internal failure.
#pragma once

#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace tavik {

template <class E>
struct Unexpected {
    E error;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& error) {
    return {std::forward<E>(error)};
}

// The value of a result that carries none.
struct NoValue {};

// Whether moving a T into place may throw, apart from its destructor (which
// the standard trait counts in too, and which may let an unwind pass).
template <class T>
inline constexpr bool moves_without_throwing = noexcept(::new (static_cast<void*>(nullptr))
                                                            T(std::declval<T&&>()));

// Ignoring a result would drop its failure unseen. Expected<void, E> holds a
// NoValue and is made by its default constructor.
template <class T, class E>
class [[nodiscard]] Expected {
    using Value = std::conditional_t<std::is_void_v<T>, NoValue, T>;
    // The destructor lets an unwind from the value's or the error's pass.
    static constexpr bool kQuietDestructor =
        std::is_nothrow_destructible_v<Value> && std::is_nothrow_destructible_v<E>;
    static constexpr bool kQuietMove = moves_without_throwing<Value> && moves_without_throwing<E>;

public:
    Expected() requires std::is_void_v<T> : Expected(NoValue{}) {}
    Expected(Value value) : has_value_(true) { ::new (&storage_.value) Value(std::move(value)); }
    Expected(Unexpected<E> failure) : has_value_(false) {
        ::new (&storage_.error) E(std::move(failure.error));
    }
    Expected(Expected&& other) noexcept(kQuietMove) : has_value_(other.has_value_) {
        if (has_value_) {
            ::new (&storage_.value) Value(std::move(other.storage_.value));
        } else {
            ::new (&storage_.error) E(std::move(other.storage_.error));
        }
    }
    Expected(const Expected&) = delete;
    Expected& operator=(const Expected&) = delete;
    Expected& operator=(Expected&&) = delete;
    ~Expected() noexcept(kQuietDestructor) {
        if (has_value_) {
            std::destroy_at(&storage_.value);
        } else {
            std::destroy_at(&storage_.error);
        }
    }

    bool has_value() const noexcept { return has_value_; }
    explicit operator bool() const noexcept { return has_value_; }

    Value& value() & { return storage_.value; }
    const Value& value() const& { return storage_.value; }
    Value&& value() && { return std::move(storage_.value); }
    Value* operator->() { return &storage_.value; }
    const Value* operator->() const { return &storage_.value; }
    Value& operator*() & { return value(); }
    const Value& operator*() const& { return value(); }

    E& error() & { return storage_.error; }
    const E& error() const& { return storage_.error; }
    E&& error() && { return std::move(storage_.error); }

private:
    // A union's own destructor may be noexcept whatever it holds (GCC makes
    // it so); it does nothing here, the destruction of the active member is
    // Expected's.
    union Storage {
        Storage() {}
        ~Storage() {}
        Value value;
        E error;
    } storage_;
    bool has_value_;
};

// The failure of one result passed on as the failure of another.
template <class T, class E>
Unexpected<E> pass_on(Expected<T, E>&& failed) {
    return {std::move(failed).error()};
}

}  // namespace tavik
