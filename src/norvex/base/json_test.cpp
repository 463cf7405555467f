/*
 * Pins the JSON layer to Go's behaviour by comparing output bytes, decoded values and error texts
 * with literals. Peer, Contact and Book are sample records nested in one another, so a single
 * decode exercises scalars, containers and field paths up to three records deep. Text goes through
 * ParseJSON, then either back out through CanonicalJSON or, by way of DecodeJSON, into a record's
 * FromJSON, where a JSONObjectReader collects errors until Finish. Most tests loop over a table of
 * cases and label failures with the case, so a new rule usually means a new row. The tests share
 * no state.
 */
#include "norvex/base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace norvex {
namespace {

using Json = nlohmann::ordered_json;

// The innermost record. It has ToJSON as well as FromJSON because the SetOptional test encodes a
// vector of it, and json_detail::EncodeElement picks ToJSON when one is found.
struct Peer {
  std::string Name;
  // The width decides the name in error texts: an 8-byte signed integer is reported as int64,
  // while a 4-byte one would be reported as int.
  int64_t Port = 0;
};

Json ToJSON(const Peer& p) {
  // Starts from an explicit object because a default Json is null. With an empty name and port 0
  // neither SetOptional call writes anything, and the result must still be {}.
  Json j = Json::object();
  SetOptional(j, "name", p.Name);
  SetOptional(j, "port", p.Port);
  return j;
}

// Found by argument-dependent lookup, so it has to live in Peer's namespace. GoTypeName also calls
// it with a null j, merely to learn the name for texts such as "[]Peer", so it must build its
// reader and get through its reads without an object.
Result<void> FromJSON(const Json& j, Peer& p) {
  JSONObjectReader r(j, "Peer");
  r.Read("name", p.Name);
  r.Read("port", p.Port);
  // The reads only record errors; returning Finish is what hands them to the caller.
  return r.Finish();
}

// Has a field for each kind of Decode: string, signed and unsigned integers, bool, double, bytes,
// record, vector, map and raw JSON. The tests depend on the exact field types, since these appear
// in the expected error texts.
struct Contact {
  std::string Fingerprint;
  int64_t Age = 0;
  bool Verified = false;
  double Score = 0;
  // The narrow type gives an upper limit that is easy to cross: 65535 is accepted and 65536 is
  // refused.
  uint16_t Slot = 0;
  // Unsigned 64-bit, so it takes values above int64's maximum and refuses anything written with a
  // minus sign, even -0.
  uint64_t Big = 0;
  std::vector<std::string> Keys;
  // A byte vector selects its own Decode overload, which reads base64 text or an array of numbers.
  // Its key "key" and the neighbouring "keys" are distinct under case folding, so neither field
  // picks up the other's value.
  std::vector<uint8_t> Key;
  Peer Link;
  std::vector<Peer> Peers;
  std::map<std::string, int64_t> Labels;
  Json Extra;
};

Result<void> FromJSON(const Json& j, Contact& c) {
  // The order of the reads below need not follow the document. The reader notes each error's
  // position among the members, so "verified" can win over "age" although it is read later.
  JSONObjectReader r(j, "Contact");
  r.Read("fingerprint", c.Fingerprint);
  r.Read("age", c.Age);
  r.Read("verified", c.Verified);
  r.Read("score", c.Score);
  r.Read("slot", c.Slot);
  r.Read("big", c.Big);
  r.Read("keys", c.Keys);
  r.Read("key", c.Key);
  // Error paths are built from the key given here, "peer", and not from the C++ member name Link.
  r.Read("peer", c.Link);
  r.Read("peers", c.Peers);
  r.Read("labels", c.Labels);
  r.Read("extra", c.Extra);
  return r.Finish();
}

// A package-qualified name, and a record two levels above Peer.
struct Book {
  std::string Title;
  Contact Owner;
};

Result<void> FromJSON(const Json& j, Book& b) {
  // The qualified name shows up in full when the record itself is the target ("Go value of type
  // store.Book"), but field texts drop the package and say "Book.title".
  JSONObjectReader r(j, "store.Book");
  r.Read("title", b.Title);
  r.Read("owner", b.Owner);
  return r.Finish();
}

Json Parsed(std::string_view text) {
  Result<Json> j = ParseJSON(text);
  // EXPECT and not ASSERT, because gtest's fatal assertions need a function returning void. The
  // streamed error() is evaluated only when the check fails, so it is not touched on success.
  EXPECT_TRUE(j.has_value()) << text << ": " << j.error().Text();
  return j ? std::move(*j) : Json();
}

// Like Parsed, records a failure and returns a substitute so that the calling test can carry on.
std::string Canonical(const Json& j) {
  Result<std::string> s = CanonicalJSON(j);
  EXPECT_TRUE(s.has_value()) << s.error().Text();
  return s ? *s : "";
}

TEST(CanonicalJSONTest, EscapesStringsAsGo) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"html", "<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"invalid bytes", "a\xff\xe2\x82z", R"("a\ufffd\ufffd\ufffdz")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other controls", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"del raw", "\x7f", "\"\x7f\""},
      {"quote backslash slash", "\"\\/", R"("\"\\/")"},
      {"multi-byte raw", "é€😀\xef\xbf\xbd", "\"é€😀\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Canonical(Json(c.in)), c.want) << c.name;
}

// Long plain runs are skipped in blocks; a byte that needs escaping must be found at every
// offset inside and across those blocks.
TEST(CanonicalJSONTest, FindsEscapesAtEveryOffsetOfAPlainRun) {
  struct Case {
    // May hold a whole multi-byte sequence: é has to come out raw and U+2028 escaped wherever they
    // fall.
    std::string byte;
    std::string escaped;
  } cases[] = {{"<", "\\u003c"},     {">", "\\u003e"},     {"&", "\\u0026"},    {"\"", "\\\""},
               {"\\", "\\\\"},       {"\x01", "\\u0001"},  {"\x1f", "\\u001f"}, {"\xff", "\\ufffd"},
               {"\u00e9", "\u00e9"}, {"\u2028", "\\u2028"}};
  for (const auto& c : cases) {
    // The plain bytes always add up to 100. At 2, for example, "<" follows two a's and precedes 98
    // b's, and the different letters on either side reveal text that was lost or moved.
    for (size_t at = 0; at < 100; ++at) {
      const std::string text = std::string(at, 'a') + c.byte + std::string(100 - at, 'b');
      const std::string want =
          "\"" + std::string(at, 'a') + c.escaped + std::string(100 - at, 'b') + "\"";
      Result<std::string> got = CanonicalJSON(nlohmann::ordered_json(text));
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, want) << c.escaped << " at " << at;
    }
  }
}

// Floats use plain notation from 1e-6 up to, but not including, 1e21, and an exponent outside that
// range. Plain output keeps the shortest digits that identify the value and pads with zeros:
// 12345678901234567890.0 gives the 17 digits 12345678901234567 and then 000. Negative exponents
// lose a leading zero, hence 1e-7 and not 1e-07. In the last case, nlohmann turns a braced list of
// string-led pairs into an object, which is why the arrays are spelled out with Json::array.
TEST(CanonicalJSONTest, WritesNumbersAndStructureAsGo) {
  struct Case {
    const char* name;
    Json in;
    std::string want;
  } cases[] = {
      {"zero", Json(0), "0"},
      {"negative", Json(-42), "-42"},
      {"int64 min", Json(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {"uint64 max", Json(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {"integral float", Json(1.0), "1"},
      {"negative zero", Json(-0.0), "-0"},
      {"fraction", Json(0.1 + 0.2), "0.30000000000000004"},
      {"exact fraction", Json(123456789.125), "123456789.125"},
      {"plain below 1e21", Json(1e20), "100000000000000000000"},
      {"shortest digits padded", Json(12345678901234567890.0), "12345678901234567000"},
      {"exponent from 1e21", Json(1e21), "1e+21"},
      {"large exponent", Json(1.5e300), "1.5e+300"},
      {"plain from 1e-6", Json(0.000001), "0.000001"},
      {"small exponent trimmed", Json(1e-7), "1e-7"},
      {"small exponent trimmed with digits", Json(-2.5e-8), "-2.5e-8"},
      {"two-digit exponent", Json(1e-10), "1e-10"},
      {"denormal", Json(5e-324), "5e-324"},
      {"literals", Json::array({true, false, nullptr}), "[true,false,null]"},
      {"empty containers", Json::array({Json::array(), Json::object()}), "[[],{}]"},
      {"insertion order and nesting",
       Json{{"z", 1}, {"a", Json::array({1, Json{{"<k>", nullptr}}})}, {"m", Json::object()}},
       R"({"z":1,"a":[1,{"\u003ck\u003e":null}],"m":{}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Canonical(c.in), c.want) << c.name;
}

// The infinities sit inside an array and an object to show that a failure deep in a value fails
// the whole encoding.
TEST(CanonicalJSONTest, RefusesWhatGoCannotEncode) {
  struct Case {
    Json in;
    const char* want;
  } cases[] = {
      {Json(std::nan("")), "json: unsupported value: NaN"},
      {Json::array({1, std::numeric_limits<double>::infinity()}), "json: unsupported value: +Inf"},
      {Json{{"a", -std::numeric_limits<double>::infinity()}}, "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    Result<std::string> s = CanonicalJSON(c.in);
    ASSERT_FALSE(s.has_value()) << c.want;
    EXPECT_EQ(s.error().Text(), c.want);
    EXPECT_FALSE(IndentJSON(c.in).has_value()) << c.want;
  }
}

// Empty containers stay on one line at any depth, as "f" shows: its outer array is spread over
// lines but the inner [] is not. Escaping is the same as in the compact form.
TEST(IndentJSONTest, LaysOutAsMarshalIndent) {
  Json j = Parsed(R"({"a":1,"b":[],"c":{},"d":[1,{"e":"<x>"}],"f":[[]]})");
  Result<std::string> s = IndentJSON(j);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s,
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [],\n"
            "  \"c\": {},\n"
            "  \"d\": [\n"
            "    1,\n"
            "    {\n"
            "      \"e\": \"\\u003cx\\u003e\"\n"
            "    }\n"
            "  ],\n"
            "  \"f\": [\n"
            "    []\n"
            "  ]\n"
            "}");
  // With no members to lay out, an empty object or a bare scalar has no line breaks.
  EXPECT_EQ(*IndentJSON(Json::object()), "{}");
  EXPECT_EQ(*IndentJSON(Json(2.5)), "2.5");
}

// Input that stops inside a literal or number is reported as if a space followed, so "tru"
// complains about ' ', whereas input that stops elsewhere gives "unexpected end". Bytes are named
// singly as Latin-1 characters: 0xC3 0xA9 is reported as 'Ã'. In "01" the 0 is already a complete
// value, which makes the 1 trailing text. The last case is valid syntax and fails on float64's
// range.
TEST(ParseJSONTest, ReportsSyntaxErrorsAsGo) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
      {R"({"a":1)", "unexpected end of JSON input"},
      {"[1,2", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {R"({"a")", "unexpected end of JSON input"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"nul", "invalid character ' ' in literal null (expecting 'l')"},
      {"fx", "invalid character 'x' in literal false (expecting 'a')"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1e+", "invalid character ' ' in exponent of numeric literal"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"'a'", R"(invalid character '\'' looking for beginning of value)"},
      {"\xc3\xa9", "invalid character 'Ã' looking for beginning of value"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", R"(invalid character '"' after object key:value pair)"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"\"a\x01\"", R"(invalid character '\x01' in string literal)"},
      {"\"\t\"", R"(invalid character '\t' in string literal)"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", R"(invalid character 'g' in \u hexadecimal character escape)"},
      {std::string(10001, '['), "invalid character '[' exceeded max depth"},
      {"[1e400]", "json: cannot unmarshal number 1e400 into Go value of type float64"},
  };
  for (const auto& c : cases) {
    Result<Json> j = ParseJSON(c.in);
    // Cut to 20 bytes because one input is 10001 brackets long.
    ASSERT_FALSE(j.has_value()) << c.in.substr(0, 20);
    EXPECT_EQ(j.error().Text(), c.want) << c.in.substr(0, 20);
  }
}

TEST(ParseJSONTest, ReadsValuesAndReplacesWhatGoReplaces) {
  struct Case {
    const char* name;
    std::string in;
    Json want;
  } cases[] = {
      {"spaces and scalars", " [1, -2, 3.5, true, null, \"x\"] \n",
       Json::array({1, -2, 3.5, true, nullptr, "x"})},
      {"big integers", "[18446744073709551615,-9223372036854775808]",
       Json::array({std::numeric_limits<uint64_t>::max(), std::numeric_limits<int64_t>::min()})},
      {"invalid byte",
       "\"a\xff"
       "b\"",
       Json("a\xEF\xBF\xBD"
            "b")},
      {"truncated rune", "\"\xe2\x82\"", Json("\xEF\xBF\xBD\xEF\xBF\xBD")},
      {"invalid byte in key", "{\"k\xfe\":1}", Json{{"k\xEF\xBF\xBD", 1}}},
      {"surrogate pair", R"("\ud83d\ude00")", Json("😀")},
      {"lone high", R"("\ud800")", Json("\xEF\xBF\xBD")},
      {"high then letter", R"("\ud800\u0041")",
       Json("\xEF\xBF\xBD"
            "A")},
      {"lone low then pair", R"("\udc00\ud800\udc00")", Json("\xEF\xBF\xBD\xF0\x90\x80\x80")},
      {"high then pair", R"("\ud800\ud800\udc00")", Json("\xEF\xBF\xBD\xF0\x90\x80\x80")},
      {"escaped backslash before u", R"("\\ud800")", Json("\\ud800")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parsed(c.in), c.want) << c.name;
  }
  // The deepest value Go accepts must also be writable again.
  Json deep = Parsed(std::string(10000, '[') + std::string(10000, ']'));
  // 10000 opening and 10000 closing brackets with nothing between them.
  EXPECT_EQ(Canonical(deep).size(), 20000u);
}

// An integer cannot carry the sign of zero, so -0 has to survive as a floating-point value.
// -1e-400 underflows to negative zero and is accepted, unlike 1e400, which is out of range.
TEST(ParseJSONTest, NegativeZeroKeepsItsSignThroughTextAndBack) {
  for (const char* text : {"-0", "-0.0", "-0e5", "-1e-400", "[1,-0]"}) {
    const std::string once = Canonical(Parsed(text));
    EXPECT_NE(once.find("-0"), std::string::npos) << text;
    // The written text must be a fixed point: parsing and writing it again may not change a byte.
    EXPECT_EQ(Canonical(Parsed(once)), once) << text;
  }
  Contact c;
  ASSERT_TRUE(DecodeJSON(R"({"age":-0,"score":-0})", c).has_value());
  EXPECT_EQ(c.Age, 0);
  // Checks the sign bit because -0.0 compares equal to 0.0.
  EXPECT_TRUE(std::signbit(c.Score));
  // The unsigned field refuses the minus sign itself, although the value would fit.
  Result<void> r = DecodeJSON(R"({"big":-0})", c);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "json: cannot unmarshal number -0 into Go struct field Contact.big of type uint64");
}

// The first "a" vanishes together with its place, so "a" now follows "b".
TEST(ParseJSONTest, LastDuplicateKeyWinsInItsOwnPlace) {
  Json j = Parsed(R"({"a":1,"b":2,"a":{"x":3}})");
  EXPECT_EQ(Canonical(j), R"({"b":2,"a":{"x":3}})");
}

TEST(JSONObjectReaderTest, DecodesByGoRules) {
  Contact c;
  // Values set beforehand show what decoding leaves alone: the null fingerprint keeps its text,
  // the peer object without a name keeps the old name, and the labels object adds to the map
  // instead of replacing it.
  c.Fingerprint = "kept";
  c.Link.Name = "kept";
  c.Labels = {{"old", 1}};
  ASSERT_TRUE(DecodeJSON(R"({
    "unknown": [1, {"x": 2}],
    "fingerprint": null,
    "AGE": 1, "Age": 2,
    "Verified": true,
    "score": 7,
    "slot": 65535,
    "big": 18446744073709551615,
    "keys": ["a", "b"],
    "key": "AAEC/w==",
    "peer": {"port": 9},
    "peers": [{"name": "p1"}, {"NAME": "p2", "port": 3}],
    "labels": {"x": 5},
    "extra": {"z": 1, "a": [true]}
  })",
                         c)
                  .has_value());
  EXPECT_EQ(c.Fingerprint, "kept");
  EXPECT_EQ(c.Age, 2);
  EXPECT_TRUE(c.Verified);
  EXPECT_EQ(c.Score, 7.0);
  EXPECT_EQ(c.Slot, 65535);
  EXPECT_EQ(c.Big, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(c.Keys, (std::vector<std::string>{"a", "b"}));
  // AAEC decodes to 0, 1, 2, and /w== to the single byte 255.
  EXPECT_EQ(c.Key, (std::vector<uint8_t>{0, 1, 2, 255}));
  EXPECT_EQ(c.Link.Name, "kept");
  EXPECT_EQ(c.Link.Port, 9);
  ASSERT_EQ(c.Peers.size(), 2u);
  EXPECT_EQ(c.Peers[1].Name, "p2");
  EXPECT_EQ(c.Peers[1].Port, 3);
  EXPECT_EQ(c.Labels, (std::map<std::string, int64_t>{{"old", 1}, {"x", 5}}));
  EXPECT_EQ(Canonical(c.Extra), R"({"z":1,"a":[true]})");
}

// An exact match gets no preference; position alone decides. In the third case ParseJSON has
// already dropped the first "age" as a repeat, so the reader decodes "aGe" as 2 and then "age" as
// 3.
TEST(JSONObjectReaderTest, LaterMatchingKeyWinsEvenOverExactOne) {
  struct Case {
    const char* in;
    int64_t want;
  } cases[] = {
      {R"({"age":1,"AGE":2})", 2},
      {R"({"AGE":2,"age":1})", 1},
      {R"({"age":1,"aGe":2,"age":3})", 3},
  };
  for (const auto& c : cases) {
    Contact got;
    ASSERT_TRUE(DecodeJSON(c.in, got).has_value()) << c.in;
    EXPECT_EQ(got.Age, c.want) << c.in;
  }
}

TEST(JSONObjectReaderTest, NullEmptiesVectorsAndMapsOnly) {
  Contact c;
  c.Fingerprint = "fp";
  c.Age = 4;
  c.Keys = {"x"};
  c.Key = {1};
  c.Link.Name = "p";
  c.Labels = {{"a", 1}};
  c.Extra = 5;
  ASSERT_TRUE(DecodeJSON(R"({"fingerprint":null,"age":null,"keys":null,"key":null,
                             "peer":null,"labels":null,"extra":null})",
                         c)
                  .has_value());
  EXPECT_EQ(c.Fingerprint, "fp");
  EXPECT_EQ(c.Age, 4);
  EXPECT_TRUE(c.Keys.empty());
  EXPECT_TRUE(c.Key.empty());
  EXPECT_EQ(c.Link.Name, "p");
  EXPECT_TRUE(c.Labels.empty());
  // A raw JSON field takes the null as its value, replacing the 5, where a string or number would
  // have stayed as it was.
  EXPECT_TRUE(c.Extra.is_null());
}

// A number's text is quoted when an integer target cannot hold it ("number 1.5"), but a number
// meant for a string is just "number". A bad element is reported with the element's type and the
// container's field, without an index: ["a",1] in "keys" says "of type string". A field in a
// nested record gets the innermost record's name and then the key path, as in Peer.peer.port.
// Base64 errors name an offset and no field: in "QQ==QQ==" it is 4, the first character after the
// padding.
TEST(JSONObjectReaderTest, ReportsGoTypeErrors) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"age":"x"})",
       "json: cannot unmarshal string into Go struct field Contact.age of type int64"},
      {R"({"age":1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field Contact.age of type int64"},
      {R"({"age":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field Contact.age of "
       "type int64"},
      {R"({"slot":65536})",
       "json: cannot unmarshal number 65536 into Go struct field Contact.slot of type uint16"},
      {R"({"big":-1})",
       "json: cannot unmarshal number -1 into Go struct field Contact.big of type uint64"},
      {R"({"big":1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field Contact.big of type uint64"},
      {R"({"verified":"yes"})",
       "json: cannot unmarshal string into Go struct field Contact.verified of type bool"},
      {R"({"fingerprint":true})",
       "json: cannot unmarshal bool into Go struct field Contact.fingerprint of type string"},
      {R"({"score":[]})",
       "json: cannot unmarshal array into Go struct field Contact.score of type float64"},
      {R"({"keys":"x"})",
       "json: cannot unmarshal string into Go struct field Contact.keys of type []string"},
      {R"({"keys":["a",1]})",
       "json: cannot unmarshal number into Go struct field Contact.keys of type string"},
      {R"({"peer":[1]})",
       "json: cannot unmarshal array into Go struct field Contact.peer of type Peer"},
      {R"({"peer":{"port":"x"}})",
       "json: cannot unmarshal string into Go struct field Peer.peer.port of type int64"},
      {R"({"peers":{}})",
       "json: cannot unmarshal object into Go struct field Contact.peers of type []Peer"},
      {R"({"peers":[{},{"name":5}]})",
       "json: cannot unmarshal number into Go struct field Peer.peers.name of type string"},
      {R"({"peers":["x"]})",
       "json: cannot unmarshal string into Go struct field Contact.peers of type Peer"},
      {R"({"labels":[]})",
       "json: cannot unmarshal array into Go struct field Contact.labels of type "
       "map[string]int64"},
      {R"({"labels":{"a":"x"}})",
       "json: cannot unmarshal string into Go struct field Contact.labels of type int64"},
      {R"({"key":true})",
       "json: cannot unmarshal bool into Go struct field Contact.key of type []uint8"},
      {R"({"key":[1,256]})",
       "json: cannot unmarshal number 256 into Go struct field Contact.key of type uint8"},
      {R"({"key":"!!!!"})", "illegal base64 data at input byte 0"},
      {R"({"key":"QQ"})", "illegal base64 data at input byte 0"},
      {R"({"key":"QQ="})", "illegal base64 data at input byte 3"},
      {R"({"key":"QQ==QQ=="})", "illegal base64 data at input byte 4"},
      {R"({"key":"QUJD=A=="})", "illegal base64 data at input byte 4"},
      {"[1]", "json: cannot unmarshal array into Go value of type Contact"},
      {R"("x")", "json: cannot unmarshal string into Go value of type Contact"},
      // The earliest error in the document wins, whatever order the fields are read in.
      {R"({"verified":"x","age":"y"})",
       "json: cannot unmarshal string into Go struct field Contact.verified of type bool"},
      {R"({"peer":{"name":1},"age":"y"})",
       "json: cannot unmarshal number into Go struct field Peer.peer.name of type string"},
  };
  for (const auto& c : cases) {
    Contact got;
    Result<void> r = DecodeJSON(c.in, got);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().Text(), c.want) << c.in;
  }
}

// The path holds the keys from the outermost record down, while the name before it belongs to the
// innermost one: a bad port inside owner.peer is Peer.owner.peer.port. Array levels add nothing to
// the path.
TEST(JSONObjectReaderTest, NamesNestedFieldsByTheirPath) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"title":1})",
       "json: cannot unmarshal number into Go struct field Book.title of type string"},
      {R"({"owner":{"peer":{"port":"x"}}})",
       "json: cannot unmarshal string into Go struct field Peer.owner.peer.port of type int64"},
      {R"({"owner":{"peers":[{"name":2}]}})",
       "json: cannot unmarshal number into Go struct field Peer.owner.peers.name of type string"},
      {R"({"owner":{"age":"x"}})",
       "json: cannot unmarshal string into Go struct field Contact.owner.age of type int64"},
      {R"({"owner":7})",
       "json: cannot unmarshal number into Go struct field Book.owner of type Contact"},
      {"[]", "json: cannot unmarshal array into Go value of type store.Book"},
  };
  for (const auto& c : cases) {
    Book got;
    Result<void> r = DecodeJSON(c.in, got);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().Text(), c.want) << c.in;
  }
}

TEST(JSONObjectReaderTest, GoesOnPastTypeErrors) {
  Contact c;
  Result<void> r = DecodeJSON(R"({"age":"x","fingerprint":"fp","keys":[1,"b"],"slot":7})", c);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "json: cannot unmarshal string into Go struct field Contact.age of type int64");
  // A field whose value was refused keeps what it had before.
  EXPECT_EQ(c.Age, 0);
  EXPECT_EQ(c.Fingerprint, "fp");
  // The vector is resized to 2 before its elements are decoded, so the refused 1 leaves an empty
  // string in its slot and "b" stays at index 1. That error is not reported because the one for
  // "age" comes earlier.
  EXPECT_EQ(c.Keys, (std::vector<std::string>{"", "b"}));
  EXPECT_EQ(c.Slot, 7);
}

// DecodeJSON parses the whole text before decoding any field, so the truncated object fails before
// the bad "age" is looked at.
TEST(JSONObjectReaderTest, SyntaxErrorsComeBeforeTypeErrors) {
  Contact c;
  Result<void> r = DecodeJSON(R"({"age":"x",)", c);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "unexpected end of JSON input");
}

// The raw literals hand \r and \n to the parser as JSON escapes, so the base64 decoder receives
// real line breaks and has to skip them, even between two padding characters.
TEST(JSONObjectReaderTest, DecodesBase64AsGoBytes) {
  struct Case {
    const char* in;
    std::vector<uint8_t> want;
  } cases[] = {
      {R"({"key":""})", {}},
      {R"({"key":"Zg=="})", {'f'}},
      {R"({"key":"Zm8="})", {'f', 'o'}},
      {R"({"key":"Zm9v\r\nYmFy\n"})", {'f', 'o', 'o', 'b', 'a', 'r'}},
      {R"({"key":"Zm8\n="})", {'f', 'o'}},
      {R"({"key":"Zg=\r\n="})", {'f'}},
      {R"({"key":[102,111]})", {'f', 'o'}},
  };
  for (const auto& c : cases) {
    Contact got;
    // Old content longer than some of the results shows that bytes are replaced and not appended
    // to.
    got.Key = {9, 9, 9};
    Result<void> r = DecodeJSON(c.in, got);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Text();
    EXPECT_EQ(got.Key, c.want) << c.in;
  }
}

TEST(SetOptionalTest, LeavesOutGoEmptyValues) {
  Json j = Json::object();
  SetOptional(j, "empty", "");
  SetOptional(j, "text", "x");
  SetOptional(j, "zero", 0);
  SetOptional(j, "count", int64_t{-5});
  SetOptional(j, "no", false);
  SetOptional(j, "yes", true);
  SetOptional(j, "nothing", 0.0);
  SetOptional(j, "ratio", 0.5);
  SetOptional(j, "none", std::vector<std::string>{});
  SetOptional(j, "names", std::vector<std::string>{"a"});
  // Fields are left out inside elements, but elements themselves are kept: {"n", 0} becomes
  // {"name":"n"} and {"", 2} becomes {"port":2}.
  SetOptional(j, "peers", std::vector<Peer>{{"n", 0}, {"", 2}});
  EXPECT_EQ(Canonical(j), R"({"text":"x","count":-5,"yes":true,"ratio":0.5,"names":["a"],)"
                          R"("peers":[{"name":"n"},{"port":2}]})");
}

// U+212A, the Kelvin sign, folds to k, so the key matches "keys". The compiler turns the escape
// into UTF-8, so the parser sees the raw character and not a JSON escape.
TEST(JSONObjectReaderTest, KelvinSignMatchesK_NeedsUnicodeTables) {
  Contact c;
  ASSERT_TRUE(DecodeJSON("{\"\u212Aeys\":[\"a\"]}", c).has_value());
  EXPECT_EQ(c.Keys, (std::vector<std::string>{"a"}));
}

TEST(ParseJSONTest, GoRuneRules_NeedsUnicodeTables) {
  // A UTF-8 encoded surrogate is three invalid bytes to Go.
  EXPECT_EQ(Parsed("\"\xed\xa0\x80\""), Json("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"));
  EXPECT_EQ(Canonical(Json("\xed\xa0\x80")), R"("\ufffd\ufffd\ufffd")");
  EXPECT_EQ(Canonical(Json("\xc0\xaf")), R"("\ufffd\ufffd")");
  // As a Latin-1 character 0x85 is an unprintable control, so the message shows an escape where
  // 0xC3 was shown as a letter.
  Result<Json> j = ParseJSON("\x85");
  ASSERT_FALSE(j.has_value());
  EXPECT_EQ(j.error().Text(), R"(invalid character '\u0085' looking for beginning of value)");
}

}  // namespace
}  // namespace norvex
