#pragma once
// The JSON layer of the program: a document value that keeps member order and duplicate keys,
// a parser and two writers, and typed readers whose error texts are the ones users see
// ("missing field `x`", "invalid type: null, expected a string", ...).
//
// Numbers keep their kind: an integer literal becomes Unsigned (>= 0) or Signed (< 0), one
// too large for 64 bits and every literal with a fraction or exponent becomes Float.

#include "base/error.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace pylo::json {

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

enum class Type : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object, IntegerText };

// A whole number beyond the 64-bit integer range, kept as its decimal digits (with an optional
// leading '-') and written as they stand. The parser never makes one.
struct IntegerText {
    std::string digits;
    bool operator==(const IntegerText&) const = default;
};

class Value {
public:
    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    Value(int i) { set_integer(i); }
    Value(long i) { set_integer(i); }
    Value(long long i) { set_integer(i); }
    Value(unsigned u) : v_(std::uint64_t{u}) {}
    Value(unsigned long u) : v_(std::uint64_t{u}) {}
    Value(unsigned long long u) : v_(std::uint64_t{u}) {}
    Value(double d) : v_(d) {}
    Value(float f) : v_(static_cast<double>(f)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Object o) : v_(std::move(o)) {}
    Value(IntegerText t) : v_(std::move(t)) {}
    template <typename T>
    Value(const std::optional<T>& o) {
        if (o) *this = Value(*o);
    }

    static Value array() { return Value(Array{}); }
    static Value object() { return Value(Object{}); }

    Type type() const { return static_cast<Type>(v_.index()); }
    bool is_null() const { return type() == Type::Null; }
    bool is_bool() const { return type() == Type::Bool; }
    bool is_number() const {
        return (type() >= Type::Unsigned && type() <= Type::Float) || type() == Type::IntegerText;
    }
    bool is_string() const { return type() == Type::String; }
    bool is_array() const { return type() == Type::Array; }
    bool is_object() const { return type() == Type::Object; }

    // Accessors assume the type was checked.
    bool as_bool() const { return std::get<bool>(v_); }
    std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(v_); }
    std::int64_t as_signed() const { return std::get<std::int64_t>(v_); }
    // Any number as a double.
    double as_double() const;
    const std::string& as_integer_text() const { return std::get<IntegerText>(v_).digits; }
    const std::string& as_string() const { return std::get<std::string>(v_); }
    std::string& as_string() { return std::get<std::string>(v_); }
    const Array& as_array() const { return std::get<Array>(v_); }
    Array& as_array() { return std::get<Array>(v_); }
    const Object& as_object() const { return std::get<Object>(v_); }
    Object& as_object() { return std::get<Object>(v_); }

    // Object helpers. find() gives the first member with the key, or nullptr (also for non-objects).
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    // Appends a member to an object (a null value becomes an empty object first); returns *this
    // so that records can be built as a chain.
    Value& add(std::string key, Value v);
    // Appends an element to an array (a null value becomes an empty array first).
    Value& push(Value v);

    bool operator==(const Value& other) const;

private:
    template <typename I>
    void set_integer(I i) {
        if (i < 0) v_ = static_cast<std::int64_t>(i);
        else v_ = static_cast<std::uint64_t>(i);
    }
    std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object, IntegerText> v_;
};

struct Member {
    std::string key;
    Value value;
    bool operator==(const Member&) const = default;
};

// ---- Parsing and writing -------------------------------------------------------------------

// Parses one JSON document (a byte-order mark is not JSON and fails like any stray character).
// Fails with a Json error such as "expected value at line 1 column 1",
// "EOF while parsing a value at line 1 column 0" or "trailing characters at line 1 column 3".
Result<Value> parse(std::string_view text);

namespace detail {
// `parse` without its fast path: nlohmann's parser alone, which `parse` falls back to for every
// document simdjson refuses. Both give the same result for every text; tests compare them.
Result<Value> parse_checked_only(std::string_view text);
} // namespace detail

// Compact form: no white space at all.
std::string to_compact(const Value& v);
// Pretty form: one member or element per line, two blanks per level, ": " between key and value,
// no line break at the end; empty arrays and objects as [] and {}.
std::string to_pretty(const Value& v);

// Writes a string literal with only the mandatory escapes; invalid UTF-8 becomes U+FFFD.
void write_string(std::string_view s, std::string& out);
// Shortest round-trip text of a finite double, always with a fraction digit or an exponent
// ("1.0", "0.1", "1e21", "1.5e-7"); non-finite values are written as null.
void write_double(double d, std::string& out);

// ---- Describing values in error texts ------------------------------------------------------

// "null", "boolean `true`", "integer `1`", "floating point `1.5`", "string \"abc\"",
// "sequence", "map".
std::string unexpected(const Value& v);
// "invalid type: {unexpected}, expected {what}"
AppError invalid_type(const Value& v, std::string_view expected);
AppError missing_field(std::string_view key);
AppError duplicate_field(std::string_view key);
// "unknown variant `{text}`, expected {list}" where list is "`a`", "`a` or `b`" or
// "one of `a`, `b`, `c`".
AppError unknown_variant(std::string_view text, std::span<const std::string_view> variants);
AppError invalid_length(std::size_t n, std::string_view expected);
AppError invalid_value(const Value& v, std::string_view expected);

// ---- Typed readers -------------------------------------------------------------------------
// read(value, out) fills `out` or fails with the reader's text as a Json error. Records add
// overloads `Status read(const json::Value&, Record&)` in their own namespace (found by ADL).

Status read(const Value& v, std::string& out);   // expected "a string"
Status read(const Value& v, bool& out);          // expected "a boolean"
Status read(const Value& v, std::uint64_t& out); // expected "u64"
Status read(const Value& v, std::uint32_t& out); // expected "u32"
Status read(const Value& v, std::uint16_t& out); // expected "u16"
Status read(const Value& v, std::uint8_t& out);  // expected "u8"
Status read(const Value& v, std::int64_t& out);  // expected "i64"
Status read(const Value& v, std::int32_t& out);  // expected "i32"
Status read(const Value& v, double& out);        // expected "f64"; integers are accepted
Status read(const Value& v, float& out);         // expected "f32"
Status read(const Value& v, Value& out);         // any value, passed through

template <typename T>
Status read(const Value& v, std::optional<T>& out);
template <typename T>
Status read(const Value& v, std::vector<T>& out);

// A string-keyed map read from an object (keys kept sorted, a repeated key: last one wins).
template <typename T>
Status read(const Value& v, std::map<std::string, T>& out);

template <typename T>
Status read(const Value& v, std::optional<T>& out) {
    if (v.is_null()) {
        out.reset();
        return ok();
    }
    T inner{};
    PYLO_TRY(read(v, inner));
    out = std::move(inner);
    return ok();
}

template <typename T>
Status read(const Value& v, std::vector<T>& out) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    std::vector<T> items;
    items.reserve(v.as_array().size());
    for (const Value& item : v.as_array()) {
        T t{};
        PYLO_TRY(read(item, t));
        items.push_back(std::move(t));
    }
    out = std::move(items);
    return ok();
}

template <typename T>
Status read(const Value& v, std::map<std::string, T>& out) {
    if (!v.is_object()) return invalid_type(v, "a map");
    std::map<std::string, T> items;
    for (const Member& m : v.as_object()) {
        T t{};
        PYLO_TRY(read(m.value, t));
        items.insert_or_assign(m.key, std::move(t));
    }
    out = std::move(items);
    return ok();
}

// ---- Records ---------------------------------------------------------------------------------
//
// A record is read from an object by key: keys are matched exactly, unknown keys are skipped
// without looking at their values, a known key that appears twice fails with "duplicate field",
// the first value of the wrong type fails the record, and after the last member the first
// absent required key (in declaration order) fails with "missing field". Absent optional keys
// keep the value `out` had on entry (the record's defaults). A record may also be given as an
// array of its values in declaration order.
//
// Presence in the array form: a Required or Nullable key needs its element (a Nullable one may
// be null); an Optional key has a default and may be left off the end of the array.

enum class Presence : std::uint8_t {
    Required,
    // May be absent from an object (the default is kept) and from the end of an array.
    Optional,
    // May be absent from an object or null (none), but takes its place in the array form.
    Nullable,
};

// Short names for field tables.
inline constexpr Presence kRequired = Presence::Required;
inline constexpr Presence kOptional = Presence::Optional;
inline constexpr Presence kNullable = Presence::Nullable;

template <typename T>
struct Field {
    std::string_view key;
    Presence presence;
    Status (*read)(const Value&, T&);
};

template <typename>
struct MemberTraits;
template <typename R, typename M>
struct MemberTraits<M R::*> {
    using Record = R;
};

// json::field<&Record::member>("key", Presence::Required)
template <auto Ptr>
constexpr Field<typename MemberTraits<decltype(Ptr)>::Record> field(std::string_view key, Presence presence) {
    using R = typename MemberTraits<decltype(Ptr)>::Record;
    return {key, presence, [](const Value& v, R& r) -> Status { return read(v, r.*Ptr); }};
}

namespace detail {
// Checks an object's keys against the record's: the index of the field for each member
// (npos for unknown keys), failing on a duplicate known key.
Result<std::vector<std::size_t>> match_members(const Object& members, std::span<const std::string_view> keys);
AppError record_too_short(std::string_view name, std::size_t n, std::size_t n_fields);
AppError record_too_long(std::size_t n);
} // namespace detail

// Reads a record described by `fields` into `out` (pre-filled with the defaults). `name` is the
// record's name in texts: "invalid type: ..., expected struct {name}".
template <typename T, std::size_t N>
Status read_record(const Value& v, std::string_view name, const std::array<Field<T>, N>& fields, T& out) {
    if (v.is_object()) {
        std::array<std::string_view, N> keys;
        for (std::size_t i = 0; i < N; ++i) keys[i] = fields[i].key;
        PYLO_TRY_ASSIGN(std::vector<std::size_t> matched, detail::match_members(v.as_object(), keys));
        std::array<bool, N> seen{};
        const Object& members = v.as_object();
        for (std::size_t m = 0; m < members.size(); ++m) {
            std::size_t i = matched[m];
            if (i >= N) continue;
            seen[i] = true;
            PYLO_TRY(fields[i].read(members[m].value, out));
        }
        for (std::size_t i = 0; i < N; ++i)
            if (!seen[i] && fields[i].presence == Presence::Required) return missing_field(fields[i].key);
        return ok();
    }
    if (v.is_array()) {
        const Array& items = v.as_array();
        for (std::size_t i = 0; i < N; ++i) {
            if (i >= items.size()) {
                if (fields[i].presence != Presence::Optional)
                    return detail::record_too_short(name, items.size(), N);
                continue;
            }
            PYLO_TRY(fields[i].read(items[i], out));
        }
        if (items.size() > N) return detail::record_too_long(items.size());
        return ok();
    }
    return invalid_type(v, std::string("struct ") + std::string(name));
}

// A free JSON value as a record keeps it: the members of every object sorted by key (ascending
// byte order, which is also the order they are written in), a key repeated in one object keeping
// its last value; arrays and scalars unchanged.
Value free_value(const Value& v);
Status read_free(const Value& v, Value& out);
Status read_free(const Value& v, std::optional<Value>& out); // null gives none

// json::free_field<&Record::member>("key", presence) for a member of type Value or
// optional<Value> read with read_free.
template <auto Ptr>
constexpr Field<typename MemberTraits<decltype(Ptr)>::Record> free_field(std::string_view key, Presence presence) {
    using R = typename MemberTraits<decltype(Ptr)>::Record;
    return {key, presence, [](const Value& v, R& r) -> Status { return read_free(v, r.*Ptr); }};
}

// An enumeration written as one of a few strings. Accepts the string form and the map form
// {"variant": null}; anything else fails with "invalid type: ..., expected string or map".
template <typename E>
struct Variant {
    std::string_view text;
    E value;
};

namespace detail {
Result<std::size_t> read_variant_index(const Value& v, std::span<const std::string_view> texts);
}

template <typename E, std::size_t N>
Status read_enum(const Value& v, const std::array<Variant<E>, N>& variants, E& out) {
    std::array<std::string_view, N> texts;
    for (std::size_t i = 0; i < N; ++i) texts[i] = variants[i].text;
    PYLO_TRY_ASSIGN(std::size_t index, detail::read_variant_index(v, texts));
    out = variants[index].value;
    return ok();
}

template <typename E, std::size_t N>
std::string_view enum_text(const std::array<Variant<E>, N>& variants, E value) {
    for (const auto& variant : variants)
        if (variant.value == value) return variant.text;
    return {};
}

// Reads a whole document into a record type T (parse + read).
template <typename T>
Result<T> from_text(std::string_view text, T initial = T{}) {
    PYLO_TRY_ASSIGN(Value v, parse(text));
    PYLO_TRY(read(v, initial));
    return initial;
}

} // namespace pylo::json
