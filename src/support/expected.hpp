// A minimal expected-like result: either a value or an error, never both.
// Failures in this module travel as values; nothing is thrown across layers.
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

// A destructor that may let an unwind pass (one that releases Python
// references: a thread that the interpreter ends at exit leaves through it)
// must stay so in every type that holds it, or the unwind terminates the
// process. The standard wrappers (variant, optional, containers, smart
// pointers) declare theirs noexcept whatever they hold: such a wrapper of a
// releasing type hides the unwind, and Expected keeps its own storage.
template <class T>
struct may_release : std::bool_constant<!std::is_nothrow_destructible_v<T>> {};
template <template <class...> class Wrapper, class... Parts>
struct may_release<Wrapper<Parts...>>
    : std::bool_constant<!std::is_nothrow_destructible_v<Wrapper<Parts...>> ||
                         (may_release<Parts>::value || ...)> {};

// True when destroying a T either releases nothing or lets an unwind pass.
template <class T>
inline constexpr bool lets_unwind_pass =
    !may_release<T>::value || !std::is_nothrow_destructible_v<T>;

// Whether moving a T into place may throw, apart from its destructor (which
// the standard trait counts in too, and which may let an unwind pass).
template <class T>
inline constexpr bool moves_without_throwing = noexcept(::new (static_cast<void*>(nullptr))
                                                            T(std::declval<T&&>()));

// Ignoring a result would drop its failure unseen.
template <class T, class E>
class [[nodiscard]] Expected {
    static_assert(lets_unwind_pass<T> && lets_unwind_pass<E>,
                  "a result may not hold a wrapper that hides an unwind");
    static constexpr bool kQuietDestructor =
        std::is_nothrow_destructible_v<T> && std::is_nothrow_destructible_v<E>;
    static constexpr bool kQuietMove = moves_without_throwing<T> && moves_without_throwing<E>;

public:
    Expected(T value) : has_value_(true) { ::new (&storage_.value) T(std::move(value)); }
    Expected(Unexpected<E> failure) : has_value_(false) {
        ::new (&storage_.error) E(std::move(failure.error));
    }
    Expected(Expected&& other) noexcept(kQuietMove) : has_value_(other.has_value_) {
        if (has_value_) {
            ::new (&storage_.value) T(std::move(other.storage_.value));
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

    T& value() & { return storage_.value; }
    const T& value() const& { return storage_.value; }
    T&& value() && { return std::move(storage_.value); }
    T* operator->() { return &storage_.value; }
    const T* operator->() const { return &storage_.value; }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    E& error() & { return storage_.error; }
    const E& error() const& { return storage_.error; }
    E&& error() && { return std::move(storage_.error); }

private:
    // A union's own destructor is implicitly noexcept; it does nothing here,
    // the destruction of the active member is Expected's.
    union Storage {
        Storage() {}
        ~Storage() {}
        T value;
        E error;
    } storage_;
    bool has_value_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
    static_assert(lets_unwind_pass<E>, "a result may not hold a wrapper that hides an unwind");
    static constexpr bool kQuietDestructor = std::is_nothrow_destructible_v<E>;

public:
    Expected() : has_error_(false) {}
    Expected(Unexpected<E> failure) : has_error_(true) {
        ::new (&storage_.error) E(std::move(failure.error));
    }
    Expected(Expected&& other) noexcept(moves_without_throwing<E>) : has_error_(other.has_error_) {
        if (has_error_) ::new (&storage_.error) E(std::move(other.storage_.error));
    }
    Expected(const Expected&) = delete;
    Expected& operator=(const Expected&) = delete;
    Expected& operator=(Expected&&) = delete;
    ~Expected() noexcept(kQuietDestructor) {
        if (has_error_) std::destroy_at(&storage_.error);
    }

    bool has_value() const noexcept { return !has_error_; }
    explicit operator bool() const noexcept { return !has_error_; }

    E& error() & { return storage_.error; }
    const E& error() const& { return storage_.error; }
    E&& error() && { return std::move(storage_.error); }

private:
    union Storage {
        Storage() {}
        ~Storage() {}
        E error;
    } storage_;
    bool has_error_;
};

// The failure of one result passed on as the failure of another.
template <class T, class E>
Unexpected<E> pass_on(Expected<T, E>&& failed) {
    return {std::move(failed).error()};
}

}  // namespace tavik
