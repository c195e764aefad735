/*
 * Exercises the JSON codec from both ends: plain structs and enums are described to it by Record
 * and Enum specializations, two unions by hand-written Codec ones, and the tests then read and
 * write them. A read that must fail is checked by its exact message, in places with line and
 * column, so the wording is part of what is fixed here. Most tables go through read_both or
 * check_cases, while from_text alone is used where the position or the spelling of a number
 * matters. The specializations stand before the tests because each must be declared before the
 * first use that would instantiate it.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/json/codec.hpp"

#include "common/tests/json_read_both.hpp"

namespace cj = common::json;

namespace codec_test {

// The baseline record: its Record specialization sets no flag, so reading it shows the default
// rules. Unknown members are skipped, and an array may stand for the object.
struct AB {
    std::int64_t a = 0;
    std::optional<std::int64_t> b;
    bool operator==(const AB&) const = default;
};

enum class Policy { Always, Never };
enum class Single { Only };
enum class Color { Red, Green, Blue };

struct Foo {
    std::string a;
    std::optional<std::uint32_t> b;
    std::vector<std::string> c;
    bool operator==(const Foo&) const = default;
};

// Every member is defaulted in its Record, so a case can give one width alone and fail for that
// width only.
struct Widths {
    std::uint8_t u8 = 0;
    std::uint16_t u16 = 0;
    std::uint32_t u32 = 0;
    std::uint64_t u64 = 0;
    std::int32_t i32 = 0;
    std::int64_t i64 = 0;
    double f64 = 0;
};

struct Strict {
    std::string a;
    std::optional<std::string> b;
};

// The same members as AB, read under the stricter array rule or refusing arrays outright.
struct ABAll : AB {};
struct ABObject : AB {};
struct OneField {
    std::int64_t a = 0;
};

// The initializers are the defaults: a member absent from the text keeps what stands here, so
// 30000 is also what the test of "{}" expects.
struct Defaults {
    std::uint32_t timeout_ms = 30000;
    bool flag = false;
    std::vector<AB> items;
    std::string text;
};

struct Everything {
    AB inner;
    std::vector<AB> list;
    std::map<std::string, std::uint32_t> counts;
    // JSON object keys are strings, so the integer keys are written as "1" and "20", and a key
    // that is no number fails as a bad u32.
    std::map<std::uint32_t, double> zoom;
    nlohmann::json any;
    cj::Base64 bytes;
    Color color = Color::Red;
    std::optional<Color> maybe;
    // An empty element has to keep its place in the list, so it is written as null, whereas an
    // empty optional member is left out of its object altogether.
    std::vector<std::optional<std::string>> cells;
    bool operator==(const Everything&) const = default;
};

// Read from a string, a boolean or null; nothing else.
struct Expected {
    // monostate stands for null and comes first, so a default-constructed Expected is the null
    // one.
    std::variant<std::monostate, std::string, bool> v;
    bool operator==(const Expected&) const = default;
};

struct Circle {
    double r = 0;
};
struct Square {
    std::uint32_t side = 0;
    std::optional<std::string> label;
};
// Internally tagged by "kind".
struct Shape {
    std::variant<Circle, Square> v;
};

struct Validated {
    std::string name;
};

}  // namespace codec_test

using namespace codec_test;

// The order of the fields tuple carries meaning: members are written in this order, and an array
// is read by it, so [1,null] gives a = 1 and an empty b. The name is what the messages show as
// "struct AB".
template <>
struct cj::Record<AB> {
    static constexpr std::string_view name = "AB";
    static constexpr auto fields = std::tuple{cj::required("a", &AB::a), cj::optional("b", &AB::b)};
};
template <>
struct cj::Enum<Policy> {
    static constexpr std::string_view name = "Policy";
    static constexpr std::array values{std::pair{Policy::Always, std::string_view{"always"}},
                                       std::pair{Policy::Never, std::string_view{"never"}}};
};
template <>
struct cj::Enum<Single> {
    static constexpr std::string_view name = "Single";
    static constexpr std::array values{std::pair{Single::Only, std::string_view{"only"}}};
};
// The order of the pairs shows up in the error for an unknown word, which lists `red`, `green`,
// `blue` as they stand here. Reordering them changes a message the tests compare.
template <>
struct cj::Enum<Color> {
    static constexpr std::string_view name = "Color";
    static constexpr std::array values{std::pair{Color::Red, std::string_view{"red"}},
                                       std::pair{Color::Green, std::string_view{"green"}},
                                       std::pair{Color::Blue, std::string_view{"blue"}}};
};
template <>
struct cj::Record<Foo> {
    static constexpr std::string_view name = "Foo";
    static constexpr bool deny_unknown = false;
    static constexpr auto fields =
        std::tuple{cj::required("a", &Foo::a), cj::optional("b", &Foo::b), cj::defaulted("c", &Foo::c)};
};
template <>
struct cj::Record<Widths> {
    static constexpr std::string_view name = "Widths";
    static constexpr auto fields = std::tuple{
        cj::defaulted("u8", &Widths::u8),   cj::defaulted("u16", &Widths::u16), cj::defaulted("u32", &Widths::u32),
        cj::defaulted("u64", &Widths::u64), cj::defaulted("i32", &Widths::i32), cj::defaulted("i64", &Widths::i64),
        cj::defaulted("f64", &Widths::f64)};
};
// With deny_unknown set, a member that is not in the tuple fails the read instead of being
// skipped, and the message lists the names that are allowed.
template <>
struct cj::Record<Strict> {
    static constexpr std::string_view name = "Strict";
    static constexpr bool deny_unknown = true;
    static constexpr auto fields = std::tuple{cj::required("a", &Strict::a), cj::optional("b", &Strict::b)};
};
template <>
struct cj::Record<ABAll> {
    static constexpr std::string_view name = "ABAll";
    // An array must then hold an element for each member, optional ones too: [1] is refused here
    // though AB takes it, and [1,null] is accepted.
    static constexpr bool array_needs_all = true;
    // The members are inherited, so &ABAll::a has the type of a pointer to a member of AB. The
    // codec has to apply it to an ABAll object, which the language allows for a derived class.
    static constexpr auto fields = std::tuple{cj::required("a", &ABAll::a), cj::optional("b", &ABAll::b)};
};
template <>
struct cj::Record<ABObject> {
    static constexpr std::string_view name = "ABObject";
    // Any array is refused by its type, whatever its length, so even [] gives "invalid type:
    // sequence" and not a complaint about the length.
    static constexpr bool objects_only = true;
    static constexpr auto fields = std::tuple{cj::required("a", &ABObject::a), cj::optional("b", &ABObject::b)};
};
template <>
struct cj::Record<OneField> {
    static constexpr std::string_view name = "OneField";
    static constexpr auto fields = std::tuple{cj::required("a", &OneField::a)};
};
template <>
struct cj::Record<Defaults> {
    static constexpr std::string_view name = "Defaults";
    static constexpr auto fields =
        std::tuple{cj::defaulted("timeout_ms", &Defaults::timeout_ms), cj::defaulted("flag", &Defaults::flag),
                   cj::defaulted("items", &Defaults::items), cj::defaulted("text", &Defaults::text)};
};
template <>
struct cj::Record<Everything> {
    static constexpr std::string_view name = "Everything";
    static constexpr auto fields = std::tuple{
        cj::required("inner", &Everything::inner), cj::defaulted("list", &Everything::list),
        cj::defaulted("counts", &Everything::counts), cj::defaulted("zoom", &Everything::zoom),
        cj::required("any", &Everything::any),     cj::defaulted("bytes", &Everything::bytes),
        cj::required("color", &Everything::color), cj::optional("maybe", &Everything::maybe),
        cj::defaulted("cells", &Everything::cells)};
};
template <>
struct cj::Record<Circle> {
    static constexpr std::string_view name = "Circle";
    static constexpr auto fields = std::tuple{cj::required("r", &Circle::r)};
};
template <>
struct cj::Record<Square> {
    static constexpr std::string_view name = "Square";
    static constexpr auto fields = std::tuple{cj::required("side", &Square::side), cj::optional("label", &Square::label)};
};
template <>
struct cj::Record<Validated> {
    static constexpr std::string_view name = "Validated";
    static constexpr auto fields = std::tuple{cj::required("name", &Validated::name)};
    // Runs on a record whose members have been read already, and returns only a message; the
    // reader adds the position. It is for rules that the type of a member cannot express, such as
    // a string that is present but empty.
    static std::expected<void, std::string> validate(const Validated& v) {
        if (v.name.empty()) return std::unexpected("name must not be empty");
        return {};
    }
};

// A union without a tag is told apart by the kind of the value alone, so no two alternatives may
// share a JSON kind.
template <>
struct cj::Codec<Expected> {
    template <class Src>
    static std::expected<void, cj::Error> read(Src& src, Expected& out) {
        // The value is taken whole into a generic one before its kind is looked at. The source has
        // therefore moved past it when the mismatch is raised, and the error points at the value's
        // end: column 3 for " 12".
        nlohmann::json v;
        if (auto r = src.read_value(v); !r) return r;
        if (v.is_string())
            out.v = v.get<std::string>();
        else if (v.is_boolean())
            out.v = v.get<bool>();
        else if (v.is_null())
            out.v = std::monostate{};
        else
            return std::unexpected(src.error(cj::msg::untagged_mismatch("Expected")));
        return {};
    }
    // The null case is the fallback, which covers monostate as the one alternative left after
    // string and bool.
    template <class Sink>
    static void write(Sink& sink, const Expected& e) {
        if (auto s = std::get_if<std::string>(&e.v))
            sink.string(*s);
        else if (auto b = std::get_if<bool>(&e.v))
            sink.boolean(*b);
        else
            sink.null();
    }
};

// The tag may come after the members it governs, as in {"r":1.5,"kind":"circle"}, so the object
// cannot be read in one pass into a Circle or a Square. It is read into a generic value first, the
// tag is looked up there, and the value is then read a second time as the chosen record.
template <>
struct cj::Codec<Shape> {
    template <class Src>
    static std::expected<void, cj::Error> read(Src& src, Shape& out) {
        nlohmann::json v;
        // The kind is peeked at before anything is consumed, so a value that is no object gets a
        // type error that describes the value itself. Past this check v is known to be an object.
        auto k = src.peek();
        if (!k) return std::unexpected(k.error());
        if (*k != cj::Kind::Object) return std::unexpected(src.invalid_type("internally tagged enum Shape"));
        if (auto r = src.read_value(v); !r) return r;
        auto tag = v.find("kind");
        if (tag == v.end()) return std::unexpected(src.error(cj::msg::missing_field("kind")));
        // Used only for the list in the unknown-variant message. The comparisons below and the
        // strings in write repeat these words, so a new shape has to be added in all three places.
        static constexpr std::array<std::string_view, 2> kinds{"circle", "square"};
        auto word = cj::from_value<std::string>(*tag);
        if (!word) return std::unexpected(src.error(word.error().message));
        // The inner reads work on the generic value and not on the source, so only their message
        // is kept and the error is made anew by src, which knows the place in the input.
        auto fail = [&](cj::Error e) { return std::unexpected(src.error(std::move(e.message))); };
        if (*word == "circle") {
            // v still holds "kind", which Circle does not declare. This works because its Record
            // leaves unknown members alone; with deny_unknown set on Circle or Square, the tag
            // itself would fail the read.
            auto c = cj::from_value<Circle>(v);
            if (!c) return fail(c.error());
            out.v = *c;
        } else if (*word == "square") {
            auto s = cj::from_value<Square>(v);
            if (!s) return fail(s.error());
            out.v = *s;
        } else {
            return std::unexpected(src.error(cj::msg::unknown_variant(*word, kinds)));
        }
        return {};
    }
    template <class Sink>
    static void write(Sink& sink, const Shape& s) {
        // write_members puts out a record's members without braces of its own, so they land in the
        // object opened here, after the tag. Using the record's full writer instead would nest a
        // second object where a key is due.
        sink.begin_object();
        sink.key("kind");
        if (auto c = std::get_if<Circle>(&s.v)) {
            sink.string("circle");
            cj::write_members(sink, *c);
        } else {
            sink.string("square");
            cj::write_members(sink, std::get<Square>(s.v));
        }
        sink.end_object();
    }
};

namespace {

using common::json::testing::Case;
using common::json::testing::check_cases;
using common::json::testing::read_both;

TEST(RecordRules, RequiredAndOptional) {
    // An empty error means the text must be accepted. For arrays, [1] passes because the missing
    // element is optional, [] fails because a is required, and a third element is one too many.
    // 9223372036854775808 is 2^63, one past the largest i64, so it is an integer with a bad value
    // and not a bad type.
    const std::vector<Case> cases = {
        {R"({"a":1,"zz":true})", ""},
        {R"({"a":1,"b":null})", ""},
        {R"({"zz":{"deep":[1,2]},"a":1})", ""},
        {R"({"a":1,"a":2})", "duplicate field `a`"},
        {R"({})", "missing field `a`"},
        {R"([1])", ""},
        {R"([1,null])", ""},
        {R"([])", "invalid length 0, expected struct AB with 2 elements"},
        {R"([1,null,3])", "invalid length 3, expected fewer elements in array"},
        {R"("x")", "invalid type: string \"x\", expected struct AB"},
        {R"(5)", "invalid type: integer `5`, expected struct AB"},
        {R"(null)", "invalid type: null, expected struct AB"},
        {R"({"a":"1"})", "invalid type: string \"1\", expected i64"},
        {R"({"a":1.5})", "invalid type: floating point `1.5`, expected i64"},
        {R"({"a":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
    };
    for (const auto& c : cases) {
        auto r = read_both<AB>(c.text);
        if (c.error.empty()) {
            // The streamed message is evaluated only when the check fails, so r.error() is not
            // touched on a result that holds a value.
            EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error().to_string();
        } else {
            ASSERT_FALSE(r.has_value()) << c.text;
            EXPECT_EQ(r.error().message, c.error) << c.text;
            EXPECT_TRUE(r.error().has_position());
        }
    }
    auto plain = cj::from_text<AB>(R"({"a":1,"zz":true})");
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, (AB{1, std::nullopt}));
}

TEST(RecordRules, ErrorPositions) {
    auto dup = cj::from_text<AB>(R"({"a":1,"a":2})");
    ASSERT_FALSE(dup);
    // Column 10 is the closing quote of the second "a": the duplicate is reported once the key has
    // been read, before its value.
    EXPECT_EQ(dup.error().to_string(), "duplicate field `a` at line 1 column 10");
    auto missing = cj::from_text<AB>("{\n}");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "missing field `a` at line 2 column 1");
    auto wide = cj::from_text<Widths>(R"({"u32":4294967296})");
    ASSERT_FALSE(wide);
    // The number takes columns 8 to 17, so the error stands at its last digit.
    EXPECT_EQ(wide.error().to_string(), "invalid value: integer `4294967296`, expected u32 at line 1 column 17");
}

TEST(RecordRules, IntegerWidths) {
    // Each limit is tried at its last good value and one step past it, such as 255 and 256 for u8.
    // A fraction is refused by its type even when it is whole, as 1.0 is, while f64 takes integers
    // as they are.
    const std::vector<Case> cases = {
        {R"({"u8":255,"u16":65535,"u32":4294967295,"u64":18446744073709551615})", ""},
        {R"({"i32":-2147483648,"i64":-9223372036854775808})", ""},
        {R"({"u8":256})", "invalid value: integer `256`, expected u8"},
        {R"({"u16":65536})", "invalid value: integer `65536`, expected u16"},
        {R"({"u32":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"u32":1.5})", "invalid type: floating point `1.5`, expected u32"},
        {R"({"u32":1.0})", "invalid type: floating point `1.0`, expected u32"},
        {R"({"u32":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"i32":2147483648})", "invalid value: integer `2147483648`, expected i32"},
        {R"({"i32":-2147483649})", "invalid value: integer `-2147483649`, expected i32"},
        {R"({"u32":"5"})", "invalid type: string \"5\", expected u32"},
        {R"({"u32":true})", "invalid type: boolean `true`, expected u32"},
        {R"({"f64":1})", ""},
        {R"({"f64":-3})", ""},
        {R"({"f64":"x"})", "invalid type: string \"x\", expected f64"},
    };
    for (const auto& c : cases) {
        auto r = read_both<Widths>(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error().to_string();
        } else {
            ASSERT_FALSE(r.has_value()) << c.text;
            EXPECT_EQ(r.error().message, c.error) << c.text;
        }
    }
    // Integers written beyond 64 bits are out of range, not floating point. Only text keeps how
    // a number was written; a generic value holds the double alone.
    for (auto [text, error] : {std::pair{R"({"u64":18446744073709551616})",
                                         "invalid value: integer `18446744073709551616`, expected u64"},
                               std::pair{R"({"i64":-9223372036854775809})",
                                         "invalid value: integer `-9223372036854775809`, expected i64"},
                               std::pair{R"({"u8":100000000000000000000000000000})",
                                         "invalid value: integer `100000000000000000000000000000`, expected u8"},
                               std::pair{R"({"u64":1e19})", "invalid type: floating point `1e19`, expected u64"}}) {
        auto r = cj::from_text<Widths>(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().message, error) << text;
    }
    // The extreme values are compared as well as accepted, since a reader that went through a
    // double would round 18446744073709551615 up to 2^64.
    auto w = cj::from_text<Widths>(R"({"u64":18446744073709551615,"i64":-9223372036854775808,"f64":-3})");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->u64, 18446744073709551615ull);
    EXPECT_EQ(w->i64, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(w->f64, -3.0);
}

TEST(RecordRules, DefaultedMembers) {
    auto d = read_both<Defaults>("{}");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->timeout_ms, 30000u);
    EXPECT_FALSE(d->flag);
    EXPECT_TRUE(d->items.empty());
    // A default stands in for an absent member only: null is a value of the wrong type for each of
    // these, unlike for an optional member. The last three cases give other wrong types and a bad
    // element inside a list.
    const std::vector<Case> nulls = {
        {R"({"items":null})", "invalid type: null, expected a sequence"},
        {R"({"flag":null})", "invalid type: null, expected a boolean"},
        {R"({"text":null})", "invalid type: null, expected a string"},
        {R"({"timeout_ms":null})", "invalid type: null, expected u32"},
        {R"({"items":{}})", "invalid type: map, expected a sequence"},
        {R"({"items":[{"a":1},{"b":2}]})", "missing field `a`"},
        {R"({"flag":"true"})", "invalid type: string \"true\", expected a boolean"},
    };
    for (const auto& c : nulls) {
        auto r = read_both<Defaults>(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message, c.error) << c.text;
    }
    // Defaulted members are always written.
    EXPECT_EQ(cj::to_text(Defaults{}), R"({"timeout_ms":30000,"flag":false,"items":[],"text":""})");
}

TEST(RecordRules, ArrayFormFlags) {
    check_cases<ABAll>({
        {R"([1,null])", ""},
        {R"([1])", "invalid length 1, expected struct ABAll with 2 elements"},
        {R"([])", "invalid length 0, expected struct ABAll with 2 elements"},
        {R"([1,null,3])", "invalid length 3, expected fewer elements in array"},
        {R"({"a":1})", ""},
    });
    check_cases<ABObject>({
        {R"({"a":1})", ""},
        {R"([1,null])", "invalid type: sequence, expected struct ABObject"},
        {R"([])", "invalid type: sequence, expected struct ABObject"},
        {R"("x")", "invalid type: string \"x\", expected struct ABObject"},
    });
    // One member is "element", not "elements".
    check_cases<OneField>({{R"([])", "invalid length 0, expected struct OneField with 1 element"}});
}

TEST(RecordRules, DenyUnknown) {
    auto r = read_both<Strict>(R"({"a":"x","c":1})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "unknown field `c`, expected `a` or `b`");
    EXPECT_TRUE(read_both<Strict>(R"({"a":"x","b":null})"));
}

TEST(EnumRules, ReadingForms) {
    // A variant may be given as a string or as an object with that one key and null as its value.
    // Words are matched by exact case. Each accepted case names "always", which is why the loop
    // can compare with one constant.
    const std::vector<Case> cases = {
        {R"("always")", ""},
        {R"({"always":null})", ""},
        {R"("sometimes")", "unknown variant `sometimes`, expected `always` or `never`"},
        {R"("Always")", "unknown variant `Always`, expected `always` or `never`"},
        {R"({"always":null,"never":null})", "invalid value: map, expected map with a single key"},
        {R"({})", "invalid value: map, expected map with a single key"},
        {R"({"always":1})", "invalid type: integer `1`, expected unit"},
        {R"(1)", "invalid type: integer `1`, expected string or map"},
        {R"(null)", "invalid type: null, expected string or map"},
    };
    for (const auto& c : cases) {
        auto r = read_both<Policy>(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().to_string();
            EXPECT_EQ(*r, Policy::Always);
        } else {
            ASSERT_FALSE(r.has_value()) << c.text;
            EXPECT_EQ(r.error().message, c.error) << c.text;
        }
    }
    // The wording depends on how many variants there are: one is named alone, two are joined with
    // "or" (as Policy shows above), and three or more follow "one of".
    EXPECT_EQ(cj::from_text<Single>("\"x\"").error().message, "unknown variant `x`, expected `only`");
    EXPECT_EQ(cj::from_text<Color>("\"x\"").error().message,
              "unknown variant `x`, expected one of `red`, `green`, `blue`");
    EXPECT_EQ(cj::parse_enum<Color>("green").value(), Color::Green);
    EXPECT_EQ(cj::wire_name(Color::Blue), "blue");
    EXPECT_EQ(cj::to_text(Color::Blue), "\"blue\"");
}

TEST(Writing, DeclarationOrderVersusGenericValues) {
    // b is optional and empty, so its key is missing from the text; once set, it appears between a
    // and c, in the order of the fields tuple.
    Foo foo{"x", std::nullopt, {"p", "q"}};
    EXPECT_EQ(cj::to_text(foo), R"({"a":"x","c":["p","q"]})");
    foo.b = 7;
    EXPECT_EQ(cj::to_text(foo), R"({"a":"x","b":7,"c":["p","q"]})");
    Everything e;
    // list and maybe are left untouched on purpose: the empty list still appears as [], while the
    // empty optional leaves no key behind.
    e.inner = {1, 2};
    e.any = nlohmann::json::parse(R"({"z":1,"a":[true]})");
    e.color = Color::Green;
    e.cells = {std::string("v"), std::nullopt};
    e.counts = {{"k", 3}};
    e.zoom = {{1, 1.0}, {20, 1.5}};
    // The first three bytes fill one quad, "AAEC". The byte 255 is left over: its upper six bits
    // give '/', the other two, moved up by four, give 48 or 'w', and two pads complete "/w==".
    e.bytes.bytes = {0, 1, 2, 255};
    // Members follow the fields tuple here, but the keys inside "any" are sorted, a before z,
    // because nlohmann::json keeps objects in key order. The same text is read back below.
    const char* expected =
        R"({"inner":{"a":1,"b":2},"list":[],"counts":{"k":3},"zoom":{"1":1.0,"20":1.5},"any":{"a":[true],"z":1},)"
        R"("bytes":"AAEC/w==","color":"green","cells":["v",null]})";
    EXPECT_EQ(cj::to_text(e), expected);
    // A generic value sorts its keys at every level, so the order of declaration is lost: "any"
    // comes first and "zoom" last. Reading does not depend on the order, so both forms must give
    // back a record equal to e.
    nlohmann::json v = cj::to_value(e);
    EXPECT_EQ(cj::write(v),
              R"({"any":{"a":[true],"z":1},"bytes":"AAEC/w==","cells":["v",null],"color":"green","counts":{"k":3},)"
              R"("inner":{"a":1,"b":2},"list":[],"zoom":{"1":1.0,"20":1.5}})");
    auto back_text = cj::from_text<Everything>(expected);
    ASSERT_TRUE(back_text) << back_text.error().to_string();
    EXPECT_EQ(*back_text, e);
    auto back_value = cj::from_value<Everything>(v);
    ASSERT_TRUE(back_value) << back_value.error().to_string();
    EXPECT_EQ(*back_value, e);
}

TEST(Writing, Pretty) {
    Foo foo{"x", 1, {}};
    // Two spaces per level, a space after each colon, and an empty array kept on its line as [].
    EXPECT_EQ(cj::to_text(foo, cj::Style::Pretty), "{\n  \"a\": \"x\",\n  \"b\": 1,\n  \"c\": []\n}");
}

TEST(NestedFailures, FailTheWholeRecord) {
    // Each text supplies the other required members, so the fault under test is the only one. A
    // null is a proper value for "any", but leaving that member out is an error. "AA==" is one
    // zero byte; in "AB==" the B sets a bit among the four that the padding leaves unused, so it
    // is refused, and "AAE" is one symbol short of a quad.
    const std::vector<Case> cases = {
        {R"({"inner":{"a":1},"any":null,"color":"red","list":[{"a":1},{"a":"x"}]})", "invalid type: string \"x\", expected i64"},
        {R"({"inner":{},"any":null,"color":"red"})", "missing field `a`"},
        {R"({"inner":{"a":1},"any":null,"color":"red","counts":{"k":-1}})", "invalid value: integer `-1`, expected u32"},
        {R"({"inner":{"a":1},"any":null,"color":"red","zoom":{"x":1.0}})", "invalid value: string \"x\", expected u32"},
        {R"({"inner":{"a":1},"any":null,"color":"purple"})", "unknown variant `purple`, expected one of `red`, `green`, `blue`"},
        {R"({"inner":{"a":1},"any":null,"color":"red","cells":[1]})", "invalid type: integer `1`, expected a string"},
        {R"({"inner":{"a":1},"color":"red"})", "missing field `any`"},
        {R"({"inner":{"a":1},"any":null,"color":"red","bytes":"AAE"})", "invalid base64: length is not a multiple of 4"},
        {R"({"inner":{"a":1},"any":null,"color":"red","bytes":"AA=="})", ""},
        {R"({"inner":{"a":1},"any":null,"color":"red","bytes":"AB=="})", "invalid base64: non-zero trailing bits"},
        {R"({"inner":{"a":1},"any":null,"color":"red","bytes":"A*=="})", "invalid base64: invalid symbol at offset 1"},
        {R"({"inner":{"a":1},"any":null,"color":"red","maybe":null})", ""},
    };
    for (const auto& c : cases) {
        auto r = read_both<Everything>(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error().to_string();
        } else {
            ASSERT_FALSE(r.has_value()) << c.text;
            EXPECT_EQ(r.error().message, c.error) << c.text;
        }
    }
}

TEST(HandShaped, UntaggedUnion) {
    EXPECT_EQ(cj::from_text<Expected>("\"s\"")->v, (Expected{std::string("s")}.v));
    EXPECT_EQ(cj::from_text<Expected>("true")->v, (Expected{true}.v));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(cj::from_text<Expected>("null")->v));
    auto bad = cj::from_text<Expected>(" 12");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "data did not match any variant of untagged enum Expected at line 1 column 3");
    EXPECT_EQ(cj::to_text(Expected{true}), "true");
}

TEST(HandShaped, InternallyTaggedUnion) {
    // The tag comes last here and is still found; writing the same value puts it first.
    auto c = cj::from_text<Shape>(R"({"r":1.5,"kind":"circle"})");
    ASSERT_TRUE(c) << c.error().to_string();
    EXPECT_EQ(std::get<Circle>(c->v).r, 1.5);
    EXPECT_EQ(cj::to_text(*c), R"({"kind":"circle","r":1.5})");
    EXPECT_EQ(cj::from_text<Shape>(R"({"r":1})").error().message, "missing field `kind`");
    // The tag is known, so the error comes from the inner read of Square and names the member that
    // record lacks.
    EXPECT_EQ(cj::from_text<Shape>(R"({"kind":"square"})").error().message, "missing field `side`");
    EXPECT_EQ(cj::from_text<Shape>(R"({"kind":"oval"})").error().message,
              "unknown variant `oval`, expected `circle` or `square`");
    // The keys are sorted because the shape went through a generic value; written straight to
    // text, side would come before label.
    EXPECT_EQ(cj::write(cj::to_value(Shape{Square{3, "s"}})), R"({"kind":"square","label":"s","side":3})");
}

TEST(HandShaped, RecordValidation) {
    EXPECT_TRUE(cj::from_text<Validated>(R"({"name":"x"})"));
    auto bad = cj::from_text<Validated>(R"({"name":""})");
    ASSERT_FALSE(bad);
    // Column 11 is the closing brace: validation starts only when the whole record has been read.
    EXPECT_EQ(bad.error().to_string(), "name must not be empty at line 1 column 11");
}

TEST(EntryPoints, WholeTextOnly) {
    // Anything but white space after the value fails the read, even though the record itself was
    // complete; the next line shows that a space and a newline may follow.
    EXPECT_EQ(cj::from_text<AB>(R"({"a":1} x)").error().message, "trailing characters");
    EXPECT_TRUE(cj::from_text<AB>("{\"a\":1} \n"));
    EXPECT_EQ(cj::from_text<AB>("").error().message, "EOF while parsing a value");
    EXPECT_EQ(cj::from_text<AB>(R"({"a":1,})").error().message, "trailing comma");
}

TEST(Base64, RoundTripsEveryLength) {
    std::vector<std::uint8_t> bytes;
    // The check comes before the push, so lengths 0 to 39 are covered, with each remainder by
    // three. The cast wraps the filler bytes at 256: n = 7 gives 270, stored as 14.
    for (int n = 0; n < 40; ++n) {
        auto text = cj::base64_encode(bytes);
        auto back = cj::base64_decode(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(*back, bytes);
        bytes.push_back(static_cast<std::uint8_t>(n * 37 + 11));
    }
    // "foo" becomes "Zm9v"; the left-over 'b' (0x62) splits into 24 and 32, which are 'Y' and 'g',
    // followed by two pads.
    EXPECT_EQ(cj::base64_encode(std::vector<std::uint8_t>{'f', 'o', 'o', 'b'}), "Zm9vYg==");
    // Decoding is strict: refused in turn are a space inside the text, a length that is not whole
    // quads, padding before the end, and the '-' and '_' of the URL-safe alphabet.
    EXPECT_FALSE(cj::base64_decode("Zm9v YmFy"));
    EXPECT_FALSE(cj::base64_decode("Zm9vYg="));
    EXPECT_FALSE(cj::base64_decode("Zg==Zg=="));
    EXPECT_FALSE(cj::base64_decode("Zm9vYmFy-_=="));
}

}  // namespace
