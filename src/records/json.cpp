/*
 * Parses JSON text into Value trees, writes them back, and supplies the primitive readers and
 * error texts that record decoding builds on. Text goes to simdjson first, and its result is
 * copied into a Value that no longer depends on the parser. When that path refuses a document,
 * nlohmann reads it again through Builder and yields either a value or an error with line and
 * column. Both paths keep member order and repeated keys and share one nesting limit, so decoding
 * behaves the same whichever of them ran.
 */
#include "records/json.h"

#include "records/text.h"

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>
#include <fmt/format.h>

namespace pylo::json {

// ---- Value -----------------------------------------------------------------------------------

double Value::as_double() const {
    // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992. Integer text
    // too large for a double becomes infinity through strtod. A value that is not a number gives
    // 0.0, which looks like a real zero, so callers check is_number first, as the double reader
    // below does.
    switch (type()) {
    case Type::Unsigned: return static_cast<double>(as_unsigned());
    case Type::Signed: return static_cast<double>(as_signed());
    case Type::Float: return std::get<double>(v_);
    case Type::IntegerText: return std::strtod(as_integer_text().c_str(), nullptr);
    default: return 0.0;
    }
}

// Scans the members in order, so a repeated key yields its first value, whereas free_value keeps
// the last. The cost grows with the number of members. Returns null both for a missing key and for
// a value that is not an object.
const Value* Value::find(std::string_view key) const {
    if (!is_object()) return nullptr;
    for (const Member& m : as_object())
        if (m.key == key) return &m.value;
    return nullptr;
}

Value* Value::find(std::string_view key) {
    // Casting const away is sound because this overload is only called on a non-const Value.
    return const_cast<Value*>(static_cast<const Value*>(this)->find(key));
}

// A null value turns into an object on the first add, and anything else must already be an object.
// No check is made for a key that is already there, so adding it twice stores two members and both
// are written. Returning the value itself allows chained calls.
Value& Value::add(std::string key, Value v) {
    if (is_null()) v_ = Object{};
    as_object().push_back(Member{std::move(key), std::move(v)});
    return *this;
}

// The array counterpart of add: a null value becomes an array first.
Value& Value::push(Value v) {
    if (is_null()) v_ = Array{};
    as_array().push_back(std::move(v));
    return *this;
}

// Compares the kind as well as the content, so the integer 7 and the float 7.0 differ. Objects are
// equal only when their members come in the same order.
bool Value::operator==(const Value& other) const { return v_ == other.v_; }

// ---- Parsing -----------------------------------------------------------------------------------

namespace {

// Both parsing paths use this limit. 128 nested containers are accepted and the 129th is refused.
constexpr std::size_t kMaxDepth = 128;

// Builds a Value through nlohmann's SAX interface; nlohmann does the tokenizing and the
// UTF-8 checks, we keep member order, duplicates and the number kinds.
class Builder {
public:
    using number_integer_t = std::int64_t;
    using number_unsigned_t = std::uint64_t;
    using number_float_t = double;
    using string_t = std::string;
    using binary_t = nlohmann::json::binary_t;

    // The callbacks return true to go on and false to make nlohmann stop. Scalars go straight to
    // put, and containers are held on a stack by open until close hands them to put as finished
    // values.
    bool null() { return put(Value()); }
    bool boolean(bool b) { return put(Value(b)); }
    bool number_integer(std::int64_t i) { return put(Value(static_cast<long long>(i))); }
    bool number_unsigned(std::uint64_t u) { return put(Value(static_cast<unsigned long long>(u))); }
    // nlohmann passes an integer that does not fit 64 bits through this callback, so it ends up as
    // a Float and its source digits are dropped.
    bool number_float(double d, const std::string&) { return put(Value(d)); }
    bool string(std::string& s) { return put(Value(std::move(s))); }
    // JSON text has no binary values, so this callback only satisfies the interface and refuses.
    bool binary(binary_t&) { return false; }
    bool start_object(std::size_t) { return open(Value::object()); }
    bool key(std::string& k) {
        // The key waits here until its value is complete. For {"a":{"b":1}} the list grows to a,
        // b. Storing 1 takes b off, and closing the inner object then finds a at the back.
        pending_keys_.push_back(std::move(k));
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Value::array()); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
        error_position_ = position;
        failed_ = true;
        return false;
    }

    Value take() { return std::move(root_); }
    bool failed() const { return failed_; }
    bool too_deep() const { return too_deep_; }
    std::size_t error_position() const { return error_position_; }

private:
    // Files a finished value under the innermost open container, or as the root when none is open.
    // For an object the key at the back of pending_keys_ is the matching one, since keys of nested
    // objects have been removed by then.
    bool put(Value v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return true;
        }
        Value& top = stack_.back();
        if (top.is_object()) {
            top.as_object().push_back(Member{std::move(pending_keys_.back()), std::move(v)});
            pending_keys_.pop_back();
        } else {
            top.as_array().push_back(std::move(v));
        }
        return true;
    }
    // Reaching the limit sets a flag of its own, because stopping this way does not go through
    // parse_error and leaves no position.
    bool open(Value container) {
        if (stack_.size() >= kMaxDepth) {
            too_deep_ = true;
            return false;
        }
        stack_.push_back(std::move(container));
        return true;
    }
    bool close() {
        // The container is taken off the stack before put runs, so that put sees its parent on
        // top. Leaving it there would file the container into itself.
        Value done = std::move(stack_.back());
        stack_.pop_back();
        return put(std::move(done));
    }

    Value root_;
    std::vector<Value> stack_;
    std::vector<std::string> pending_keys_;
    bool failed_ = false;
    bool too_deep_ = false;
    std::size_t error_position_ = 0;
};

// Line and column of a byte offset, counted as text editors do (both from 1; column 0 when the
// input is empty).
std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return {line, column};
}

bool only_space(std::string_view s) {
    for (char c : s)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
    return true;
}

// The checked path: nlohmann's parser reads the document again and gives the error texts.
Result<Value> parse_checked(std::string_view text) {
    // Builds the value if nlohmann accepts the text. Otherwise it sorts the failure into four
    // texts: too deep, ended early, trailing characters or expected value.
    Builder builder;
    bool done = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                          /*strict=*/true);
    if (done && !builder.failed()) return builder.take();

    std::size_t pos = builder.error_position();
    // This has to be tested before the reported position is used, since a depth stop leaves that
    // at 0. The end of the text is given as the place instead.
    if (builder.too_deep()) {
        auto [line, column] = line_column(text, text.size());
        return AppError::json(fmt::format("recursion limit exceeded at line {} column {}", line, column));
    }
    // nlohmann reports the offset just past the offending character.
    std::size_t at = pos > 0 ? pos - 1 : 0;
    std::string_view what;
    if (only_space(text)) {
        what = "EOF while parsing a value";
        // An early end is reported at the end of the text, whatever white space follows the point
        // where the parser stopped.
        at = text.size();
    } else if (at >= text.size() || only_space(text.substr(at))) {
        what = "EOF while parsing a value";
        at = text.size();
    } else {
        // A complete document followed by more content is "trailing characters".
        Builder probe;
        // Only the text before the offending character is parsed again. For "[1] x" the prefix
        // "[1] " is a whole document, so the x is trailing content. An empty prefix is not a
        // document, hence the test for end > 0.
        std::size_t end = at;
        bool prefix_ok = end > 0 && nlohmann::json::sax_parse(text.begin(), text.begin() + static_cast<long>(end),
                                                              &probe, nlohmann::json::input_format_t::json, true) &&
                         !probe.failed();
        what = prefix_ok ? "trailing characters" : "expected value";
        // line_column counts the characters before an offset, so stepping past the offending one
        // yields its own column. For "[1] x" the offset goes from 4 to 5 and the x is reported at
        // column 5.
        ++at;
    }
    auto [line, column] = line_column(text, at);
    return AppError::json(fmt::format("{} at line {} column {}", what, line, column));
}

} // namespace

// ---- The fast path: simdjson ---------------------------------------------------------------
//
// simdjson's DOM parser validates the whole document (structure, UTF-8, escapes, numbers) and
// keeps every member of an object in document order, repeated keys included; the tape is then
// copied into our Value. Whatever it refuses goes to the checked path, which either gives the
// error text or, for the few forms simdjson does not take (an integer beyond 64 bits, a number
// that overflows a double), the value as nlohmann reads it.

namespace {

// Documents up to this size are parsed with a parser kept per thread, whose buffers are reused.
// Larger ones share one parser kept for the process (a parse that finds it busy gets a parser
// of its own), so that the buffers of a large document (a few times its size) are kept once, not
// by every thread that ever read one: reusing them spares the page faults of fresh buffers,
// which cost as much as the parse.
constexpr std::size_t kKeptParserCapacity = 1u << 20;

// Replaces a Value in place (the copy below builds each value where it will stay, without a
// temporary to move from).
template <typename... Args> void emplace_value(Value& out, Args&&... args) {
    // The arguments must not refer to anything inside out, because the old value is gone before
    // the new one is built.
    std::destroy_at(&out);
    std::construct_at(&out, std::forward<Args>(args)...);
}

// Copies `e` into `out`, a null Value; false when the document nests deeper than the checked
// path allows.
bool copy_element(simdjson::dom::element e, Value& out, std::size_t depth) {
    using simdjson::dom::element_type;
    // The elements only point into the parser's buffers, so the parser must stay untouched while
    // this runs. A false return may leave out partly filled, and the caller then drops the whole
    // result.
    switch (e.type()) {
    case element_type::ARRAY: {
        // The outermost container has depth 0, so depth 127 is the last one allowed. That matches
        // the stack test in Builder::open.
        if (depth >= kMaxDepth) return false;
        const simdjson::dom::array a = e.get_array().value_unsafe();
        emplace_value(out, Array{});
        Array& items = out.as_array();
        // simdjson caps the size it reports for very large containers, so it serves as a hint for
        // reserving. The loop decides how many items there really are.
        items.reserve(a.size());
        for (simdjson::dom::element item : a) {
            items.emplace_back();
            // The reference to the last slot stays valid during the recursion, because the nested
            // call adds to containers inside that slot and not to this one.
            if (!copy_element(item, items.back(), depth + 1)) return false;
        }
        return true;
    }
    case element_type::OBJECT: {
        if (depth >= kMaxDepth) return false;
        const simdjson::dom::object o = e.get_object().value_unsafe();
        emplace_value(out, Object{});
        Object& members = out.as_object();
        members.reserve(o.size());
        for (const simdjson::dom::key_value_pair member : o) {
            Member& m = members.emplace_back();
            // The key is assigned with its length, so an escaped zero character inside it does not
            // cut it short.
            m.key.assign(member.key.data(), member.key.size());
            if (!copy_element(member.value, m.value, depth + 1)) return false;
        }
        return true;
    }
    case element_type::INT64: // an integer that fits 64 signed bits; 0 and above are Unsigned
        emplace_value(out, static_cast<long long>(e.get_int64().value_unsafe()));
        return true;
    case element_type::UINT64:
        emplace_value(out, static_cast<unsigned long long>(e.get_uint64().value_unsafe()));
        return true;
    case element_type::DOUBLE:
        emplace_value(out, e.get_double().value_unsafe());
        return true;
    case element_type::STRING:
        emplace_value(out, e.get_string().value_unsafe());
        return true;
    case element_type::BOOL:
        emplace_value(out, e.get_bool().value_unsafe());
        return true;
    case element_type::NULL_VALUE:
        // The slot was null on entry, so there is nothing to write.
        return true;
    }
    // An element type without a case above counts as refused, which sends the document to the
    // checked path.
    return false;
}

// A document at least this large whose outermost array or object has several items is copied
// on several threads, a share of the items each: the copy (allocating every string and
// container) is most of a large parse, and the items are independent of each other.
constexpr std::size_t kParallelCopyBytes = 2u << 20;
// An upper bound that holds on machines with more cores too. The calling thread counts as one of
// the eight.
constexpr unsigned kMaxCopyThreads = 8;

// Copies the items [begin, end) of `items` into `out`'s slots of the same index.
template <typename Item, typename CopyOne>
bool copy_range(const std::vector<Item>& items, std::size_t begin, std::size_t end, CopyOne copy_one) {
    // Stops at the first item that fails, leaving the later slots of this share as they were.
    for (std::size_t i = begin; i < end; ++i)
        if (!copy_one(items[i], i)) return false;
    return true;
}

// Runs copy_one over every item, on up to kMaxCopyThreads threads (fewer when threads cannot
// be had: the rest runs here). The first failure or exception of any share is the outcome.
template <typename Item, typename CopyOne>
bool copy_in_parallel(const std::vector<Item>& items, CopyOne copy_one) {
    // hardware_concurrency may return 0 when the count is unknown, so it is raised to 1. The items
    // must not be empty, since run_share divides by the number of shares. copy_root calls this
    // with two or more.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t shares = std::min<std::size_t>({cores, kMaxCopyThreads, items.size()});
    struct Share {
        bool ok = true;
        std::exception_ptr error;
    };
    // Sized before any thread starts, and each share writes only its own element, so no lock is
    // needed.
    std::vector<Share> outcome(shares);
    auto run_share = [&](std::size_t s) {
        // Consecutive shares meet without gap or overlap because the end of one is computed like
        // the start of the next. With 10 items and 4 shares the ranges are 0-2, 2-5, 5-7 and 7-10,
        // the upper bound excluded.
        const std::size_t begin = items.size() * s / shares;
        const std::size_t end = items.size() * (s + 1) / shares;
        try {
            outcome[s].ok = copy_range(items, begin, end, copy_one);
        } catch (...) {
            // An exception leaving a thread's function would end the process, so it is stored and
            // rethrown on the calling thread later.
            outcome[s].error = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    // Reserving up front means the vector does not reallocate, and so cannot throw for that
    // reason, while threads are already running.
    threads.reserve(shares);
    for (std::size_t s = 1; s < shares; ++s) {
        try {
            threads.emplace_back(run_share, s);
        } catch (const std::system_error&) {
            // When the system refuses another thread, its share is done here at once, and the loop
            // still tries to start the next.
            run_share(s);
        }
    }
    // The calling thread takes share 0, which is why the loop above starts at 1.
    run_share(0);
    // Every thread must finish before the results are read or an exception leaves, since the
    // shares refer to locals of this function. A failed share does not stop the others.
    for (std::thread& t : threads)
        t.join();
    // The lowest share number with an exception wins, not the one that came first in time.
    // Exceptions take precedence over a plain false.
    for (const Share& share : outcome)
        if (share.error) std::rethrow_exception(share.error);
    return std::all_of(outcome.begin(), outcome.end(), [](const Share& share) { return share.ok; });
}

// As copy_element for the outermost value, sharing a large array's or object's items out.
bool copy_root(simdjson::dom::element root, Value& out, std::size_t text_size) {
    using simdjson::dom::element_type;
    // Small documents, and machines reporting fewer than two cores, take the plain recursive copy.
    if (text_size < kParallelCopyBytes || std::thread::hardware_concurrency() < 2)
        return copy_element(root, out, 0);
    if (root.type() == element_type::ARRAY) {
        const simdjson::dom::array a = root.get_array().value_unsafe();
        // The elements are gathered into a vector first, because shares need access by index and
        // simdjson walks its containers from front to back. These are small handles, not copies of
        // the content.
        std::vector<simdjson::dom::element> elements(a.begin(), a.end());
        if (elements.size() < 2) return copy_element(root, out, 0);
        // All slots exist before the threads start, so they only fill their own and the array
        // never moves under them. The order of the document is kept whichever share finishes
        // first.
        emplace_value(out, Array(elements.size()));
        Array& items = out.as_array();
        return copy_in_parallel(elements, [&items](simdjson::dom::element e, std::size_t i) {
            // Starts at depth 1, as the root container already takes up depth 0. Starting at 0
            // would admit one more level than the recursive copy.
            return copy_element(e, items[i], 1);
        });
    }
    if (root.type() == element_type::OBJECT) {
        const simdjson::dom::object o = root.get_object().value_unsafe();
        std::vector<simdjson::dom::key_value_pair> pairs(o.begin(), o.end());
        if (pairs.size() < 2) return copy_element(root, out, 0);
        emplace_value(out, Object(pairs.size()));
        Object& members = out.as_object();
        return copy_in_parallel(pairs, [&members](const simdjson::dom::key_value_pair& pair, std::size_t i) {
            // Key and value go into the slot with the pair's index, so repeated keys remain
            // separate members.
            members[i].key.assign(pair.key.data(), pair.key.size());
            return copy_element(pair.value, members[i].value, 1);
        });
    }
    return copy_element(root, out, 0);
}

// Returns nothing for any refusal, without a reason. The caller learns why from the checked path.
std::optional<Value> parse_fast(std::string_view text) {
    thread_local simdjson::dom::parser kept_parser;
    static std::mutex large_parser_mutex;
    static simdjson::dom::parser large_parser;

    simdjson::dom::parser* parser = &kept_parser;
    std::unique_lock<std::mutex> large_lock;
    std::optional<simdjson::dom::parser> own_parser;
    // A text of exactly 1048576 bytes still uses the thread's own parser. One byte more goes to
    // the shared one.
    if (text.size() > kKeptParserCapacity) {
        // Trying the lock instead of waiting lets two large documents parse side by side, at the
        // price of fresh buffers for the second. The lock is held until this function returns, so
        // the copy in copy_root is covered as well.
        large_lock = std::unique_lock(large_parser_mutex, std::try_to_lock);
        parser = large_lock ? &large_parser : &own_parser.emplace();
    }
    // The element points into the parser's buffers: copy it out before the lock goes.
    simdjson::dom::element root;
    // The call leaves simdjson to provide the padding it needs after the input, so the text may be
    // any view.
    if (parser->parse(text.data(), text.size()).get(root) != simdjson::SUCCESS) return std::nullopt;
    std::optional<Value> out(std::in_place);
    // A failed copy here means nesting beyond the limit or an unhandled element type. The partly
    // filled value is dropped.
    if (!copy_root(root, *out, text.size())) return std::nullopt;
    return out;
}

} // namespace

namespace detail {
Result<Value> parse_checked_only(std::string_view text) {
    // Repeats the test made in parse, which this entry bypasses. Without it nlohmann would accept
    // a text that parse rejects.
    if (text.starts_with("\xEF\xBB\xBF")) return AppError::json("expected value at line 1 column 1");
    return parse_checked(text);
}
} // namespace detail

Result<Value> parse(std::string_view text) {
    // nlohmann skips a leading UTF-8 byte-order mark; a JSON text may not start with one.
    if (text.starts_with("\xEF\xBB\xBF")) return AppError::json("expected value at line 1 column 1");
    // A document the fast path takes is read once. Only a refused one costs a second parse.
    if (std::optional<Value> value = parse_fast(text)) return std::move(*value);
    return parse_checked(text);
}

// ---- Writing -----------------------------------------------------------------------------------

void write_string(std::string_view s, std::string& out) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
        // Copy a run of bytes that need no escape and no UTF-8 check in one go.
        std::size_t run = i;
        while (run < s.size()) {
            // The cast matters where char is signed: a byte of 0x80 or above would be negative
            // there and pass for a control character.
            unsigned char b = static_cast<unsigned char>(s[run]);
            if (b < 0x20 || b == '"' || b == '\\' || b >= 0x80) break;
            ++run;
        }
        if (run > i) {
            out.append(s.data() + i, run - i);
            i = run;
            // The run may have reached the end of the string, and reading s[i] below would then go
            // past it.
            if (i >= s.size()) break;
        }
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 15]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
            }
            ++i;
            continue;
        }
        // A length of 0 marks a byte that starts no valid sequence. It is replaced by U+FFFD and
        // only that byte is skipped, so the output remains valid UTF-8 and reading resumes at the
        // very next byte.
        std::size_t n = text::utf8_sequence_length(s.substr(i));
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.data() + i, n);
            i += n;
        }
    }
    out.push_back('"');
}

void write_double(double d, std::string& out) {
    // JSON has no notation for infinity or NaN, so both are written as null and do not read back
    // as numbers.
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    // Shortest round-trip digits, then laid out as decimal for exponents in [-5, 21) and in
    // scientific form otherwise, always showing that the number is not an integer.
    char buf[64];
    // Without a precision to_chars gives the fewest digits that read back as the same double. The
    // code below takes that text apart: 97.5 arrives as 9.75e+01 and yields the digits 975 and the
    // exponent 1.
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    bool negative = !sci.empty() && sci[0] == '-';
    if (negative) sci.remove_prefix(1);
    std::size_t e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos))
        if (c != '.') digits.push_back(c);
    int exp = 0;
    std::string_view exp_text = sci.substr(e_pos + 1);
    // from_chars does not accept a leading plus sign, so leaving it would keep exp at 0.
    if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
    if (negative) out.push_back('-');
    int n = static_cast<int>(digits.size());
    int point = exp + 1; // position of the decimal point within the digits
    if (digits == "0") {
        // Zero is settled by its digits. The sign has been written already, so negative zero comes
        // out as -0.0.
        out += "0.0";
    } else if (exp >= -5 && exp < 21) {
        if (point <= 0) {
            // 0.0025 has the digits 25 and the exponent -3, so point is -2 and two zeros go
            // between "0." and the digits.
            out += "0.";
            out.append(static_cast<std::size_t>(-point), '0');
            out += digits;
        } else if (point >= n) {
            // 1500 has the digits 15 and point 4, so two zeros follow and the result is 1500.0.
            // The closing ".0" makes it read back as a float and not as an integer.
            out += digits;
            out.append(static_cast<std::size_t>(point - n), '0');
            out += ".0";
        } else {
            // The point falls inside the digits: 975 with point 2 gives 97.5.
            out.append(digits, 0, static_cast<std::size_t>(point));
            out.push_back('.');
            out.append(digits, static_cast<std::size_t>(point));
        }
    } else {
        // Used below 1e-5 and from 1e21 on. 1.5e21 is written as 1.5e21, and a single digit goes
        // without a point, as in 1e-6.
        out.push_back(digits[0]);
        if (n > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        out += std::to_string(exp);
    }
}

namespace {

// An indent of 0 means compact output with no white space at all. Otherwise level is the depth of
// the container being written, and its items stand one level further in.
void write_value(const Value& v, std::string& out, int indent, int level) {
    auto newline = [&](int lvl) {
        out.push_back('\n');
        out.append(static_cast<std::size_t>(indent * lvl), ' ');
    };
    switch (v.type()) {
    case Type::Null: out += "null"; break;
    case Type::Bool: out += v.as_bool() ? "true" : "false"; break;
    case Type::Unsigned: {
        // 24 bytes are enough for the longest 64-bit integer, which takes 20 characters with or
        // without a sign. The result of to_chars is therefore not checked.
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v.as_unsigned());
        out.append(buf, r.ptr);
        break;
    }
    case Type::Signed: {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v.as_signed());
        out.append(buf, r.ptr);
        break;
    }
    case Type::Float: write_double(v.as_double(), out); break;
    // The stored digits are copied as they are, so an integer too large for 64 bits keeps its
    // exact value.
    case Type::IntegerText: out += v.as_integer_text(); break;
    case Type::String: write_string(v.as_string(), out); break;
    case Type::Array: {
        const Array& items = v.as_array();
        out.push_back('[');
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i) out.push_back(',');
            if (indent) newline(level + 1);
            write_value(items[i], out, indent, level + 1);
        }
        // An empty container skips this line break and stays [] or {} in the pretty form as well.
        if (indent && !items.empty()) newline(level);
        out.push_back(']');
        break;
    }
    case Type::Object: {
        const Object& members = v.as_object();
        out.push_back('{');
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (i) out.push_back(',');
            if (indent) newline(level + 1);
            write_string(members[i].key, out);
            out.push_back(':');
            if (indent) out.push_back(' ');
            write_value(members[i].value, out, indent, level + 1);
        }
        if (indent && !members.empty()) newline(level);
        out.push_back('}');
        break;
    }
    }
}

} // namespace

std::string to_compact(const Value& v) {
    std::string out;
    write_value(v, out, 0, 0);
    return out;
}

std::string to_pretty(const Value& v) {
    std::string out;
    write_value(v, out, 2, 0);
    return out;
}

// ---- Error texts -------------------------------------------------------------------------------

std::string unexpected(const Value& v) {
    switch (v.type()) {
    case Type::Null: return "null";
    case Type::Bool: return fmt::format("boolean `{}`", v.as_bool() ? "true" : "false");
    case Type::Unsigned: return fmt::format("integer `{}`", v.as_unsigned());
    case Type::Signed: return fmt::format("integer `{}`", v.as_signed());
    case Type::Float: {
        std::string f;
        double d = v.as_double();
        if (std::isfinite(d)) {
            write_double(d, f);
        } else {
            // Non-finite numbers are named here because write_double would turn them into null and
            // hide what the value was.
            f = std::isnan(d) ? "NaN" : (d > 0 ? "inf" : "-inf");
        }
        return fmt::format("floating point `{}`", f);
    }
    case Type::String: {
        std::string s = "string ";
        // Quoted as a debug string: quotes and backslashes escaped.
        s.push_back('"');
        // Only quotes, backslashes and newlines are escaped. Other control characters go into the
        // message unchanged.
        for (char c : v.as_string()) {
            if (c == '"' || c == '\\') s.push_back('\\');
            if (c == '\n') {
                s += "\\n";
                continue;
            }
            s.push_back(c);
        }
        s.push_back('"');
        return s;
    }
    case Type::Array: return "sequence";
    case Type::Object: return "map";
    case Type::IntegerText: return fmt::format("integer `{}`", v.as_integer_text());
    }
    return "value";
}

// For a value of the wrong kind. invalid_value is for the right kind with an unacceptable content,
// such as 256 for an eight-bit number.
AppError invalid_type(const Value& v, std::string_view expected) {
    return AppError::json(fmt::format("invalid type: {}, expected {}", unexpected(v), expected));
}

AppError invalid_value(const Value& v, std::string_view expected) {
    return AppError::json(fmt::format("invalid value: {}, expected {}", unexpected(v), expected));
}

AppError missing_field(std::string_view key) { return AppError::json(fmt::format("missing field `{}`", key)); }

AppError duplicate_field(std::string_view key) {
    return AppError::json(fmt::format("duplicate field `{}`", key));
}

// The wording follows the number of choices. Two give "expected `a` or `b`", three give "expected
// one of `a`, `b`, `c`".
AppError unknown_variant(std::string_view text, std::span<const std::string_view> variants) {
    std::string list;
    if (variants.empty()) {
        list = "no variants";
    } else if (variants.size() == 1) {
        list = fmt::format("`{}`", variants[0]);
    } else if (variants.size() == 2) {
        list = fmt::format("`{}` or `{}`", variants[0], variants[1]);
    } else {
        list = "one of ";
        for (std::size_t i = 0; i < variants.size(); ++i) {
            if (i) list += ", ";
            list += fmt::format("`{}`", variants[i]);
        }
    }
    return AppError::json(fmt::format("unknown variant `{}`, expected {}", text, list));
}

AppError invalid_length(std::size_t n, std::string_view expected) {
    return AppError::json(fmt::format("invalid length {}, expected {}", n, expected));
}

namespace detail {

// Returns one entry per member: the index of its key in keys, or npos for an unknown one. With the
// keys label, url, bytes and the members url, x, label the result is 1, npos, 0.
Result<std::vector<std::size_t>> match_members(const Object& members, std::span<const std::string_view> keys) {
    constexpr std::size_t npos = static_cast<std::size_t>(-1);
    std::vector<std::size_t> matched(members.size(), npos);
    std::vector<bool> seen(keys.size(), false);
    for (std::size_t m = 0; m < members.size(); ++m) {
        for (std::size_t k = 0; k < keys.size(); ++k) {
            if (members[m].key != keys[k]) continue;
            // The first repeat of a known key ends the search with an error. Unknown keys never
            // reach this test, so they may repeat freely.
            if (seen[k]) return duplicate_field(keys[k]);
            seen[k] = true;
            matched[m] = k;
            break;
        }
    }
    return matched;
}

AppError record_too_short(std::string_view name, std::size_t n, std::size_t n_fields) {
    // Two values for a record of three fields named R give "invalid length 2, expected struct R
    // with 3 elements".
    return invalid_length(n, fmt::format("struct {} with {} element{}", name, n_fields, n_fields == 1 ? "" : "s"));
}

AppError record_too_long(std::size_t n) { return invalid_length(n, "fewer elements in array"); }

// Accepts a variant either as its text or as an object with that text as its only key and null as
// the value, so "REPLAY" and {"REPLAY": null} give the same index. The index is a position in
// texts, which callers must keep in step with their own table.
Result<std::size_t> read_variant_index(const Value& v, std::span<const std::string_view> texts) {
    const std::string* text = nullptr;
    if (v.is_string()) {
        text = &v.as_string();
    } else if (v.is_object()) {
        const Object& members = v.as_object();
        if (members.size() != 1) return invalid_value(v, "map with a single key");
        text = &members[0].key;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if (texts[i] != *text) continue;
            // The name is looked up first, so an unknown name is reported as such whatever its
            // value is.
            if (!members[0].value.is_null()) return invalid_type(members[0].value, "unit variant");
            return i;
        }
        return unknown_variant(*text, texts);
    } else {
        return invalid_type(v, "string or map");
    }
    for (std::size_t i = 0; i < texts.size(); ++i)
        if (texts[i] == *text) return i;
    return unknown_variant(*text, texts);
}

} // namespace detail

// ---- Primitive readers -----------------------------------------------------------------------

Status read(const Value& v, std::string& out) {
    if (!v.is_string()) return invalid_type(v, "a string");
    out = v.as_string();
    return ok();
}

Status read(const Value& v, bool& out) {
    if (!v.is_bool()) return invalid_type(v, "a boolean");
    out = v.as_bool();
    return ok();
}

namespace {

template <typename U>
Status read_unsigned(const Value& v, U& out, std::string_view name) {
    // A number that is too large is an invalid value, and so is a Signed one, since that kind
    // holds the negatives. A float is an invalid type even when whole, so 5.0 does not read as 5.
    // On failure out is not touched.
    if (v.type() == Type::Unsigned) {
        if (v.as_unsigned() > std::numeric_limits<U>::max()) return invalid_value(v, name);
        out = static_cast<U>(v.as_unsigned());
        return ok();
    }
    if (v.type() == Type::Signed) return invalid_value(v, name);
    return invalid_type(v, name);
}

template <typename S>
Status read_signed(const Value& v, S& out, std::string_view name) {
    if (v.type() == Type::Unsigned) {
        // Non-negative numbers arrive as Unsigned even for a signed target, so the limit is
        // compared in unsigned form. 2147483648 fails for 32 bits here, and converting it first
        // could have made it negative.
        if (v.as_unsigned() > static_cast<std::uint64_t>(std::numeric_limits<S>::max())) return invalid_value(v, name);
        out = static_cast<S>(v.as_unsigned());
        return ok();
    }
    if (v.type() == Type::Signed) {
        if (v.as_signed() < std::numeric_limits<S>::min() || v.as_signed() > std::numeric_limits<S>::max())
            return invalid_value(v, name);
        out = static_cast<S>(v.as_signed());
        return ok();
    }
    return invalid_type(v, name);
}

} // namespace

Status read(const Value& v, std::uint64_t& out) { return read_unsigned(v, out, "u64"); }
Status read(const Value& v, std::uint32_t& out) { return read_unsigned(v, out, "u32"); }
Status read(const Value& v, std::uint16_t& out) { return read_unsigned(v, out, "u16"); }
Status read(const Value& v, std::uint8_t& out) { return read_unsigned(v, out, "u8"); }
Status read(const Value& v, std::int64_t& out) { return read_signed(v, out, "i64"); }
Status read(const Value& v, std::int32_t& out) { return read_signed(v, out, "i32"); }

Status read(const Value& v, double& out) {
    // Takes integers as well as floats, so 1 and 1.0 both read as 1.0. The wide integer kinds may
    // be rounded by as_double.
    if (!v.is_number()) return invalid_type(v, "f64");
    out = v.as_double();
    return ok();
}

Status read(const Value& v, float& out) {
    if (!v.is_number()) return invalid_type(v, "f32");
    out = static_cast<float>(v.as_double());
    return ok();
}

Status read(const Value& v, Value& out) {
    // Keeps the value exactly as parsed, with its member order and repeated keys, unlike
    // read_free.
    out = v;
    return ok();
}

Value free_value(const Value& v) {
    if (v.is_array()) {
        Array items;
        items.reserve(v.as_array().size());
        for (const Value& item : v.as_array()) items.push_back(free_value(item));
        return Value(std::move(items));
    }
    if (!v.is_object()) return v;
    // The map holds views of the keys and pointers to the values in v, which outlives it. Later
    // members overwrite earlier ones and the map sorts by key, so {"b":1,"a":2,"b":3} becomes
    // {"a":2,"b":3}. Only the values that remain are then processed in turn.
    std::map<std::string_view, const Value*> last;
    for (const Member& m : v.as_object()) last.insert_or_assign(m.key, &m.value);
    Object members;
    members.reserve(last.size());
    for (const auto& [key, value] : last) members.push_back(Member{std::string(key), free_value(*value)});
    return Value(std::move(members));
}

Status read_free(const Value& v, Value& out) {
    out = free_value(v);
    return ok();
}

Status read_free(const Value& v, std::optional<Value>& out) {
    // An explicit null clears the target, so a stored value is never a JSON null at the top level.
    // Nulls deeper inside are kept.
    if (v.is_null()) out.reset();
    else out = free_value(v);
    return ok();
}

} // namespace pylo::json
