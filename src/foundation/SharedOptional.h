#pragma once
// An optional value kept out of line, in one pointer, and shared by its copies: a listed file's
// rarely set labels cost a pointer rather than the value's whole size, and a listing that hands
// one label to many files (see SharedOptionalPool) holds it once. Reads like std::optional; the
// value is never changed in place, only replaced, so copies on other threads never see it move.

#include <QExplicitlySharedDataPointer>
#include <QSharedData>

#include <optional>
#include <utility>

namespace harkwell {

template <typename T> class SharedOptional {
public:
    SharedOptional() = default;
    SharedOptional(std::nullopt_t) { }                                // NOLINT(google-explicit-constructor): as std::optional
    SharedOptional(T value) : m_held(new Held(std::move(value))) { }  // NOLINT(google-explicit-constructor)
    SharedOptional(const std::optional<T>& value)                     // NOLINT(google-explicit-constructor)
    {
        if (value)
            m_held = new Held(*value);
    }
    SharedOptional(std::optional<T>&& value)  // NOLINT(google-explicit-constructor)
    {
        if (value)
            m_held = new Held(std::move(*value));
    }

    bool has_value() const { return bool(m_held); }
    explicit operator bool() const { return has_value(); }
    const T& operator*() const { return m_held->value; }
    const T* operator->() const { return &m_held->value; }
    const T& value() const
    {
        if (!m_held)
            throw std::bad_optional_access();
        return m_held->value;
    }
    template <typename U> T value_or(U&& fallback) const { return m_held ? m_held->value : T(std::forward<U>(fallback)); }
    void reset() { m_held.reset(); }
    std::optional<T> toOptional() const { return m_held ? std::optional<T>(m_held->value) : std::nullopt; }
    operator std::optional<T>() const { return toOptional(); }  // NOLINT(google-explicit-constructor)

    // What tells the value held apart from any other held: the same for copies of one value.
    const void* identity() const { return m_held.data(); }
    // Whether both hold the very same value, not merely an equal one.
    bool sharesWith(const SharedOptional& other) const { return m_held == other.m_held; }

    friend bool operator==(const SharedOptional& a, const SharedOptional& b)
    {
        if (a.m_held == b.m_held)
            return true;
        return a.has_value() && b.has_value() && *a == *b;
    }
    friend bool operator==(const SharedOptional& a, const std::optional<T>& b)
    {
        return a.has_value() == b.has_value() && (!a.has_value() || *a == *b);
    }
    friend bool operator==(const SharedOptional& a, std::nullopt_t) { return !a.has_value(); }
    friend bool operator==(const SharedOptional& a, const T& b) { return a.has_value() && *a == b; }

private:
    struct Held : QSharedData {
        explicit Held(T held) : value(std::move(held)) { }
        const T value;
    };

    QExplicitlySharedDataPointer<Held> m_held;  // null: no value
};

}  // namespace harkwell
