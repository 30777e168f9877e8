#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace appcheck {

// Why an operation produced no value: words for a person, never key
// material or a private value.
struct Failure {
    std::string reason;
};

// The value of an operation that succeeds with nothing to give:
// Result<Done>.
struct Done {};

// The value of an operation that can fail, or its reason. Reads like
// std::optional (and converts to one) so that callers that only need the
// value are not changed by the reason riding along.
template <typename T>
class Result {
public:
    Result(T value) : value_(std::move(value)) {}
    Result(Failure failure) : reason_(std::move(failure.reason)) {}

    bool has_value() const { return value_.has_value(); }
    explicit operator bool() const { return value_.has_value(); }

    const T& operator*() const& { return *value_; }
    T& operator*() & { return *value_; }
    T&& operator*() && { return std::move(*value_); }
    const T* operator->() const { return &*value_; }
    T* operator->() { return &*value_; }
    // Throws std::bad_optional_access when there is no value.
    const T& value() const& { return value_.value(); }
    T&& value() && { return std::move(value_).value(); }
    template <typename U>
    T value_or(U&& fallback) const& {
        return value_.value_or(std::forward<U>(fallback));
    }
    template <typename U>
    T value_or(U&& fallback) && {
        return std::move(value_).value_or(std::forward<U>(fallback));
    }

    // Empty when there is a value.
    const std::string& error() const { return reason_; }

    operator std::optional<T>() const& { return value_; }
    operator std::optional<T>() && { return std::move(value_); }

    // As std::optional compares with a value: equal when there is a value
    // and it is equal.
    template <typename U, typename = std::enable_if_t<!std::is_same_v<std::decay_t<U>, Result>>>
    friend bool operator==(const Result& result, const U& value) {
        return result.value_.has_value() && *result.value_ == value;
    }
    template <typename U, typename = std::enable_if_t<!std::is_same_v<std::decay_t<U>, Result>>>
    friend bool operator==(const U& value, const Result& result) {
        return result == value;
    }
    template <typename U, typename = std::enable_if_t<!std::is_same_v<std::decay_t<U>, Result>>>
    friend bool operator!=(const Result& result, const U& value) {
        return !(result == value);
    }
    template <typename U, typename = std::enable_if_t<!std::is_same_v<std::decay_t<U>, Result>>>
    friend bool operator!=(const U& value, const Result& result) {
        return !(result == value);
    }

private:
    std::optional<T> value_;
    std::string reason_;
};

}  // namespace appcheck
