/*
 * Pins the text that Sprintf builds from a format and its operands by comparing it with known
 * strings. Apart from the random-format test, each test hands check() a table of cases. The
 * Sprintf calls run while that table is being built, so a crash in one case ends the test before a
 * single comparison is made. The durations test takes part of its expected text from
 * FormatDuration, and the random-format test calls SprintfArgs directly and checks properties
 * instead of whole results. The tests share no state, so their order does not matter.
 */
#include "norvex/base/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "norvex/base/duration.h"

namespace norvex {
namespace {

// Every expected value below is what Go's fmt.Sprintf prints for the same format and operands.
struct Case {
  // Printed when the case fails. The comparison sits in one shared loop, so the reported source
  // line is the same for all cases and this text is what tells them apart.
  const char* name;
  std::string got;
  // The tables fill the struct by position. got and want have the same type, so swapping them
  // still compiles and just makes a failure report read backwards.
  std::string want;
};

// EXPECT_EQ records a mismatch and carries on, so one run lists all the wrong cases in a table. An
// ASSERT here would stop at the first.
void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// A minimal user type whose String() method is what the formatter picks up. Text verbs print "S!",
// while a verb that does not fit, such as %d, names the operand fmt.Stringer in its marker.
struct Label {
  std::string String() const { return "S!"; }
};

// Width, precision and flags interact. With %05d the sign counts towards the width, so -42 becomes
// "-0042". A precision sets the minimum number of digits and switches zero padding off: %06.3d of
// 7 makes "007" first and then pads with three spaces. The 0x prefix is not counted by zero
// padding, so %#08x of 255 has eight digits after the prefix and is ten characters long.
TEST(FormatTest, Integers) {
  // The extremes guard the conversion to digits: the magnitude of the int64 minimum does not fit
  // in an int64, and the uint64 maximum would turn negative in a signed type. The int8 and uint8
  // cases check that these character-sized types print as numbers. A zero value with precision 0
  // yields no digits at all, though a width still pads the empty result.
  check({
      {"d", Sprintf("%d", 42), "42"},
      {"v", Sprintf("%v", -7), "-7"},
      {"width", Sprintf("%5d|", 42), "   42|"},
      {"minus", Sprintf("%-5d|", 42), "42   |"},
      {"zero negative", Sprintf("%05d", -42), "-0042"},
      {"zero plus", Sprintf("%+05d", 42), "+0042"},
      {"minus beats zero", Sprintf("%-05d|", 42), "42   |"},
      {"plus", Sprintf("%+d", 42), "+42"},
      {"space", Sprintf("% d", 42), " 42"},
      {"precision", Sprintf("%.3d", 7), "007"},
      {"precision and width", Sprintf("%6.3d|", 7), "   007|"},
      {"precision beats zero", Sprintf("%06.3d|", 7), "   007|"},
      {"precision 0 of 0", Sprintf("[%.0d]", 0), "[]"},
      {"precision 0 of 0 padded", Sprintf("[%3.0d]", 0), "[   ]"},
      {"int64 min", Sprintf("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {"uint64 max", Sprintf("%v", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {"x", Sprintf("%x", 255), "ff"},
      {"X", Sprintf("%X", 255), "FF"},
      {"x negative", Sprintf("%x", -255), "-ff"},
      {"#x", Sprintf("%#x", 255), "0xff"},
      {"#X", Sprintf("%#X", 255), "0XFF"},
      {"#x negative", Sprintf("%#x", -255), "-0xff"},
      {"zero x", Sprintf("%08x", 255), "000000ff"},
      {"zero #x counts digits only", Sprintf("%#08x", 255), "0x000000ff"},
      {"b", Sprintf("%b", 5), "101"},
      {"o", Sprintf("%o", 8), "10"},
      {"#o", Sprintf("%#o", 8), "010"},
      {"O", Sprintf("%O", 8), "0o10"},
      {"U", Sprintf("%U", 0x1F600), "U+1F600"},
      {"U short", Sprintf("%U", U'a'), "U+0061"},
      {"#U", Sprintf("%#U", U'a'), "U+0061 'a'"},
      {"#v unsigned", Sprintf("%#v", 255u), "0xff"},
      {"#v signed", Sprintf("%#v", -5), "-5"},
      {"+v drops the plus", Sprintf("%+v", 5), "5"},
      {"int8", Sprintf("%d", static_cast<int8_t>(-128)), "-128"},
      {"uint8", Sprintf("%d", static_cast<uint8_t>(200)), "200"},
  });
}

// An integer becomes a character under %c and %q but stays a number under %v, even when its type
// is char32_t. Values that are not valid code points, meaning negatives, surrogates and anything
// above 0x10FFFF, come out as U+FFFD rather than as an error marker.
TEST(FormatTest, Runes) {
  check({
      {"c", Sprintf("%c", 65), "A"},
      {"c multibyte", Sprintf("%c", 0x4E16), "世"},
      {"c char32_t", Sprintf("%c", U'世'), "世"},
      {"v char32_t is a number", Sprintf("%v", U'a'), "97"},
      {"c negative", Sprintf("%c", -1), "\uFFFD"},
      {"c past max rune", Sprintf("%c", 0x110000), "\uFFFD"},
      {"c surrogate", Sprintf("%c", 0xD800), "\uFFFD"},
      {"c width", Sprintf("%3c|", 0x4E16), "  世|"},
      {"c minus", Sprintf("%-3c|", U'x'), "x  |"},
      {"q", Sprintf("%q", U'a'), "'a'"},
      {"q newline", Sprintf("%q", U'\n'), "'\\n'"},
      {"q nul", Sprintf("%q", 0), "'\\x00'"},
      {"q single quote", Sprintf("%q", U'\''), "'\\''"},
      {"q double quote", Sprintf("%q", U'"'), "'\"'"},
      {"q backslash", Sprintf("%q", U'\\'), "'\\\\'"},
      {"q surrogate", Sprintf("%q", 0xD800), "'\uFFFD'"},
      {"q too large", Sprintf("%q", 0x110000), "'\uFFFD'"},
      {"q multibyte", Sprintf("%q", 0x4E16), "'世'"},
      {"+q", Sprintf("%+q", 0x4E16), "'\\u4e16'"},
      {"+q astral", Sprintf("%+q", 0x1F600), "'\\U0001f600'"},
  });
}

// Without a precision, %v and %g print the fewest digits that read back as the same value, at the
// operand's own size. A float widened to double too early would print 0.1f as 0.10000000149011612.
// The exponent form starts at exponent 6 and below -4, so 100000 and 0.0001 stay plain while 1e6
// and 0.00001 do not.
TEST(FormatTest, Floats) {
  // NaN and infinity take spaces even under the zero flag, so %05f of NaN gives "  NaN". Positive
  // infinity carries a plus sign without being asked, unless the space flag replaces it with a
  // blank.
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  // Rounding works on the exact binary value. 0.25 is a true tie and goes to the even digit,
  // giving 0.2, while 0.35 is stored slightly below the tie and gives 0.3. For %g the precision
  // counts significant digits and also sets where the exponent form begins: 100 has exponent 2, so
  // %.3g prints "100" but %.2g prints "1e+02". The # flag keeps trailing zeros and the decimal
  // point, as in "1.00000" for %#g of 1.
  check({
      {"v 0.1", Sprintf("%v", 0.1), "0.1"},
      {"v 1e6", Sprintf("%v", 1e6), "1e+06"},
      {"v 1.5e-7", Sprintf("%v", 1.5e-7), "1.5e-07"},
      {"v 100000", Sprintf("%v", 100000.0), "100000"},
      {"v 1234567", Sprintf("%v", 1234567.0), "1.234567e+06"},
      {"v 123456789", Sprintf("%v", 123456789.0), "1.23456789e+08"},
      {"v 0.0001", Sprintf("%v", 0.0001), "0.0001"},
      {"v 0.00001", Sprintf("%v", 0.00001), "1e-05"},
      {"v 3", Sprintf("%v", 3.0), "3"},
      {"v 0", Sprintf("%v", 0.0), "0"},
      {"v -0", Sprintf("%v", -0.0), "-0"},
      {"v third", Sprintf("%v", 1.0 / 3), "0.3333333333333333"},
      {"v float32 third", Sprintf("%v", 1.0f / 3), "0.33333334"},
      {"v float32 0.1", Sprintf("%v", 0.1f), "0.1"},
      {"v max", Sprintf("%v", std::numeric_limits<double>::max()), "1.7976931348623157e+308"},
      {"v denormal", Sprintf("%v", 5e-324), "5e-324"},
      {"v width", Sprintf("%6v|", 1.5), "   1.5|"},
      {"f", Sprintf("%f", 3.14159), "3.141590"},
      {"F", Sprintf("%F", 1.5), "1.500000"},
      {".2f", Sprintf("%.2f", 3.14159), "3.14"},
      {"8.3f", Sprintf("%8.3f|", 3.14159), "   3.142|"},
      {"-8.3f", Sprintf("%-8.3f|", 3.14159), "3.142   |"},
      {"zero negative", Sprintf("%08.3f", -3.14159), "-003.142"},
      {"zero positive", Sprintf("%06.2f", 3.14159), "003.14"},
      {"zero space", Sprintf("% 08.2f", 3.14159), " 0003.14"},
      {"zero plus", Sprintf("%+08.2f", 3.14159), "+0003.14"},
      {"+.1f", Sprintf("%+.1f", 2.0), "+2.0"},
      {"space .1f", Sprintf("% .1f", 2.0), " 2.0"},
      {".f ties to even", Sprintf("%.f", 2.5), "2"},
      {".0f ties to even up", Sprintf("%.0f", 3.5), "4"},
      {".1f exact tie", Sprintf("%.1f", 0.25), "0.2"},
      {".1f binary below tie", Sprintf("%.1f", 0.35), "0.3"},
      {".2f negative zero", Sprintf("%.2f", -0.001), "-0.00"},
      {"f large", Sprintf("%.1f", 1e20), "100000000000000000000.0"},
      {"e", Sprintf("%e", 123456.789), "1.234568e+05"},
      {"E", Sprintf("%E", 1e100), "1.000000E+100"},
      {".2e zero", Sprintf("%.2e", 0.0), "0.00e+00"},
      {".0e", Sprintf("%.0e", 5.0), "5e+00"},
      {"e tiny", Sprintf("%e", 1e-300), "1.000000e-300"},
      {"10.3e", Sprintf("%10.3e|", 1234.5678), " 1.235e+03|"},
      {"g", Sprintf("%g", 0.1), "0.1"},
      {"g 1e6", Sprintf("%g", 1e6), "1e+06"},
      {"G", Sprintf("%G", 1e-7), "1E-07"},
      {".3g", Sprintf("%.3g", 3.14159), "3.14"},
      {".3g exponent", Sprintf("%.3g", 1234.0), "1.23e+03"},
      {".3g 100", Sprintf("%.3g", 100.0), "100"},
      {".2g 100", Sprintf("%.2g", 100.0), "1e+02"},
      {".3g 1", Sprintf("%.3g", 1.0), "1"},
      {".0g", Sprintf("%.0g", 2.5), "2"},
      {".3g 0", Sprintf("%.3g", 0.0), "0"},
      {"#g", Sprintf("%#g", 1.0), "1.00000"},
      {"#.3g", Sprintf("%#.3g", 1.0), "1.00"},
      {"#.0f", Sprintf("%#.0f", 1.0), "1."},
      {"#.0e", Sprintf("%#.0e", 1.0), "1.e+00"},
      {"#g 0", Sprintf("%#g", 0.0), "0.00000"},
      {"#g integral", Sprintf("%#g", 123456.0), "123456."},
      {"#g exponent", Sprintf("%#g", 1230000.0), "1.23000e+06"},
      {"#.4g small", Sprintf("%#.4g", 0.012), "0.01200"},
      {"#v whole float", Sprintf("%#v", 1.0), "1"},
      {"NaN v", Sprintf("%v", nan), "NaN"},
      {"NaN +f", Sprintf("%+f", nan), "+NaN"},
      {"NaN space", Sprintf("% f", nan), " NaN"},
      {"NaN width", Sprintf("%5.1f|", nan), "  NaN|"},
      {"NaN no zeros", Sprintf("%05f|", nan), "  NaN|"},
      {"Inf v", Sprintf("%v", inf), "+Inf"},
      {"-Inf f", Sprintf("%f", -inf), "-Inf"},
      {"Inf space", Sprintf("% f", inf), " Inf"},
      {"Inf no zeros", Sprintf("%06f|", inf), "  +Inf|"},
      {"-Inf minus", Sprintf("%-6f|", -inf), "-Inf  |"},
      {"Inf e", Sprintf("%e", inf), "+Inf"},
  });
}

// For %s both width and precision count characters: %.3s keeps three Japanese characters, nine
// bytes in all. A byte that is not valid UTF-8 counts as one character and passes through
// unchanged. Under %x the precision counts input bytes instead, so %.1x of "hi" gives "68".
TEST(FormatTest, Strings) {
  const std::string owned = "owned";
  // The literals holding \xff are split in two because a hex escape in C++ swallows every hex
  // digit that follows it, and "\xffb" would be read as one oversized escape. Zero padding applies
  // to strings too, but the minus flag overrides it. For %x the space flag separates the bytes,
  // and together with # it repeats the prefix on each one.
  check({
      {"s", Sprintf("%s", "hello"), "hello"},
      {"v", Sprintf("%v", std::string_view("view")), "view"},
      {"std::string", Sprintf("%s", owned), "owned"},
      {"char is one byte of text", Sprintf("%s%q", 'a', 'b'), "a\"b\""},
      {"null pointer", Sprintf("[%s]", static_cast<const char*>(nullptr)), "[]"},
      {"width", Sprintf("%10s|", "hello"), "     hello|"},
      {"minus", Sprintf("%-10s|", "hello"), "hello     |"},
      {"zero pads strings", Sprintf("%05s", "ab"), "000ab"},
      {"minus zero", Sprintf("%-05s|", "ab"), "ab   |"},
      {"precision", Sprintf("%.3s", "hello"), "hel"},
      {"precision 0", Sprintf("[%.0s]", "abc"), "[]"},
      {"precision past end", Sprintf("%.10s", "abc"), "abc"},
      {"precision counts runes", Sprintf("%.3s", "日本語日本語"), "日本語"},
      {"precision with invalid byte",
       Sprintf("%.2s",
               "a\xff"
               "b"),
       "a\xff"},
      {"width counts runes", Sprintf("%5s|", "日本"), "   日本|"},
      {"minus counts runes", Sprintf("%-4s|", "é"), "é   |"},
      {"invalid byte is one rune", Sprintf("%3s|", "\xff"), "  \xff|"},
      {"width and precision", Sprintf("%6.2s|", "日本語"), "    日本|"},
      {"#v quotes", Sprintf("%#v", "a\"b"), "\"a\\\"b\""},
      {"x", Sprintf("%x", "hello"), "68656c6c6f"},
      {"X", Sprintf("%X", "hi"), "6869"},
      {"space x", Sprintf("% x", "hi!"), "68 69 21"},
      {"#x", Sprintf("%#x", "hi"), "0x6869"},
      {"# x", Sprintf("%# x", "hi"), "0x68 0x69"},
      {"# X", Sprintf("%# X", "hi"), "0X68 0X69"},
      {"x precision counts bytes", Sprintf("%.1x", "hi"), "68"},
      {"x width", Sprintf("%6x|", "hi"), "  6869|"},
      {"x minus", Sprintf("%-6x|", "hi"), "6869  |"},
      {"x zero", Sprintf("%06x", "hi"), "006869"},
      {"x empty", Sprintf("[%x]", ""), "[]"},
      {"x empty padded", Sprintf("[%4x]", ""), "[    ]"},
      {"x multibyte", Sprintf("%x", "é"), "c3a9"},
  });
}

// The # flag asks for backquotes, which allow no escapes. Text holding a backquote, a newline, a
// delete character or an invalid byte therefore falls back to double quotes, while a tab is still
// accepted raw. When both # and + are given, backquotes win if the text permits them, so the
// non-ASCII characters stay as they are.
TEST(FormatTest, Quote) {
  check({
      {"plain", Sprintf("%q", "hello"), "\"hello\""},
      {"quote and backslash", Sprintf("%q", "a\"b\\c"), "\"a\\\"b\\\\c\""},
      {"single quote stays", Sprintf("%q", "'"), "\"'\""},
      {"control characters", Sprintf("%q", std::string_view("\x00\x07\b\f\n\r\t\v\x7f", 9)),
       "\"\\x00\\a\\b\\f\\n\\r\\t\\v\\x7f\""},
      {"other controls", Sprintf("%q", "\x01\x1b\x1f"), "\"\\x01\\x1b\\x1f\""},
      {"invalid byte",
       Sprintf("%q",
               "a\xff"
               "b"),
       "\"a\\xffb\""},
      {"truncated sequence", Sprintf("%q", "\xe6\x97"), "\"\\xe6\\x97\""},
      {"multibyte kept", Sprintf("%q", "日本"), "\"日本\""},
      {"replacement char kept", Sprintf("%q", "\uFFFD"), "\"\uFFFD\""},
      {"+q", Sprintf("%+q", "日本"), "\"\\u65e5\\u672c\""},
      {"+q astral", Sprintf("%+q", "😀"), "\"\\U0001f600\""},
      {"+q replacement char", Sprintf("%+q", "\uFFFD"), "\"\\ufffd\""},
      {"+q invalid byte",
       Sprintf("%+q",
               "a\xff"
               "b"),
       "\"a\\xffb\""},
      {"#q", Sprintf("%#q", "hello"), "`hello`"},
      {"#q tab", Sprintf("%#q", "tab\there"), "`tab\there`"},
      {"#q multibyte", Sprintf("%#q", "日本"), "`日本`"},
      {"#+q prefers backquotes", Sprintf("%#+q", "日本"), "`日本`"},
      {"#q backquote inside", Sprintf("%#q", "a`b"), "\"a`b\""},
      {"#q newline", Sprintf("%#q", "line\n"), "\"line\\n\""},
      {"#q invalid", Sprintf("%#q", "\xff"), "\"\\xff\""},
      {"#q delete", Sprintf("%#q", "\x7f"), "\"\\x7f\""},
      {"width", Sprintf("%8q|", "ab"), "    \"ab\"|"},
      {"width counts runes", Sprintf("%6q|", "é"), "   \"é\"|"},
      {"zero", Sprintf("%06q", "ab"), "00\"ab\""},
      {"precision before quoting", Sprintf("%.2q", "hello"), "\"he\""},
      {"empty", Sprintf("%q", ""), "\"\""},
  });
}

// Byte sequences have two faces. Under %v, %d, %o and %c they are lists, with width and flags
// applied to each element, so %3v of 1, 2, 3 gives "[  1   2   3]". Under %s, %q and %x they act
// as one string and are padded as a whole.
TEST(FormatTest, BoolBytesErrorsStringers) {
  const std::vector<uint8_t> bytes = {1, 2, 3};
  const std::vector<uint8_t> hi = {'h', 'i'};
  const std::vector<uint8_t> dead = {0xde, 0xad};
  // An empty sequence still shows its brackets under %v, and under %x it is padded like an empty
  // string, so a zero-padded width of 2 gives "00".
  const std::vector<uint8_t> empty;
  const Error boom = NewError("boom");
  // Zero padding of byte strings differs from that of integers. %#08x of the single byte 0xab puts
  // four zeros in front of the finished "0xab", giving "00000xab", whereas an integer gets its
  // zeros after the prefix. Errors and String() types go through the same text path as strings, so
  // width, quoting and hex work on their message. Outside Errorf, %w prints an error as plain
  // text.
  check({
      {"t", Sprintf("%t", true), "true"},
      {"v bool", Sprintf("%v", false), "false"},
      {"bool width", Sprintf("%6t|", true), "  true|"},
      {"bool minus", Sprintf("%-6v|", false), "false |"},
      {"bytes v", Sprintf("%v", bytes), "[1 2 3]"},
      {"bytes d", Sprintf("%d", bytes), "[1 2 3]"},
      {"bytes width per element", Sprintf("%3v", bytes), "[  1   2   3]"},
      {"bytes empty", Sprintf("%v", empty), "[]"},
      {"bytes s", Sprintf("%s", hi), "hi"},
      {"bytes s width", Sprintf("%4s|", hi), "  hi|"},
      {"bytes x", Sprintf("%x", dead), "dead"},
      {"bytes space X", Sprintf("% X", dead), "DE AD"},
      {"bytes #x", Sprintf("%#x", dead), "0xdead"},
      {"bytes q", Sprintf("%q", hi), "\"hi\""},
      {"bytes #v", Sprintf("%#v", std::vector<uint8_t>{1, 2}), "[]byte{0x1, 0x2}"},
      {"bytes c", Sprintf("%c", std::vector<uint8_t>{65, 66}), "[A B]"},
      {"bytes o", Sprintf("%o", std::vector<uint8_t>{8, 9}), "[10 11]"},
      {"bytes zero per element", Sprintf("%06v", std::vector<uint8_t>{1, 11, 111}),
       "[000001 000011 000111]"},
      {"bytes #v width", Sprintf("%#6v", std::vector<uint8_t>{1, 11, 111}),
       "[]byte{   0x1,    0xb,   0x6f}"},
      {"bytes +d", Sprintf("%+d", std::vector<uint8_t>{1, 11}), "[+1 +11]"},
      {"bytes zero #x pads before prefix", Sprintf("%#08x", std::vector<uint8_t>{0xab}),
       "00000xab"},
      {"bytes space zero x", Sprintf("% 010x", std::vector<uint8_t>{0xab, 0xcd}), "00000ab cd"},
      {"bytes empty zero x", Sprintf("% 02x", empty), "00"},
      {"bytes span", Sprintf("%v", std::span<const uint8_t>(bytes).subspan(1)), "[2 3]"},
      {"error v", Sprintf("%v", boom), "boom"},
      {"error s width", Sprintf("%6s|", boom), "  boom|"},
      {"error q", Sprintf("%q", boom), "\"boom\""},
      {"error x", Sprintf("%x", boom), "626f6f6d"},
      {"error w outside Errorf", Sprintf("%w", boom), "boom"},
      {"stringer v", Sprintf("%v", Label{}), "S!"},
      {"stringer minus", Sprintf("%-4s|", Label{}), "S!  |"},
      {"stringer q", Sprintf("%q", Label{}), "\"S!\""},
      {"stringer X", Sprintf("%X", Label{}), "5321"},
  });
}

// The operand's type decides between text and number, depending on the verb. %x counts as a text
// verb here and gives the hex of the duration's text, while %d of one second gives 1000000000.
TEST(FormatTest, Durations) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // Verbs that take a string print the duration's text; the others see Go's int64 nanoseconds.
  const std::string text = FormatDuration(milliseconds(1500));
  // Expected texts come from FormatDuration where possible, so these cases check that the
  // formatter uses it, not how a duration is spelled. A duration can also serve as a star width,
  // where 3 nanoseconds mean a width of 3. A wrong-verb marker shows the nanosecond count, but the
  // EXTRA marker shows the text.
  check({
      {"v", Sprintf("%v", milliseconds(1500)), text},
      {"q", Sprintf("%q", milliseconds(1500)), "\"" + text + "\""},
      {"d", Sprintf("%d", seconds(1)), "1000000000"},
      {"x", Sprintf("%x", seconds(1)), Sprintf("%x", FormatDuration(seconds(1)))},
      {"#v", Sprintf("%#v", seconds(1)), "1000000000"},
      {"star width", Sprintf("%*d", std::chrono::nanoseconds(3), 7), "  7"},
      {"marker shows nanoseconds", Sprintf("%t", seconds(1)), "%!t(time.Duration=1000000000)"},
      {"f marker", Sprintf("%f", seconds(-1)), "%!f(time.Duration=-1000000000)"},
      {"extra shows text", Sprintf("x", seconds(2)),
       "x%!(EXTRA time.Duration=" + FormatDuration(seconds(2)) + ")"},
  });
}

// Mistakes in a format show up inside the output and do not fail the call. A marker names the
// verb, the operand's Go type and its value, and that value still obeys the width and precision:
// %5t of 3 pads the number inside the parentheses. Operands left over are listed in one EXTRA
// marker at the end, with the flags cleared first.
TEST(FormatTest, Markers) {
  const Error boom = NewError("boom");
  // "%%" and "%5%" print a percent sign and consume no operand, so a supplied one is reported as
  // extra. A format that ends before its verb gives NOVERB. An oversized width is treated the same
  // way and swallows the rest of the format: the d in the last case is not printed, and its
  // operand ends up as extra.
  check({
      {"d of string", Sprintf("%d", "hello"), "%!d(string=hello)"},
      {"t of int", Sprintf("%t", 5), "%!t(int=5)"},
      {"unknown verb", Sprintf("%z", 5), "%!z(int=5)"},
      {"s of float", Sprintf("%s", 1.5), "%!s(float64=1.5)"},
      {"d of float32", Sprintf("%d", 1.5f), "%!d(float32=1.5)"},
      {"f of string", Sprintf("%f", "x"), "%!f(string=x)"},
      {"d of bool", Sprintf("%d", true), "%!d(bool=true)"},
      {"c of string", Sprintf("%c", "a"), "%!c(string=a)"},
      {"s of int8", Sprintf("%s", static_cast<int8_t>(-5)), "%!s(int8=-5)"},
      {"t of uint16", Sprintf("%t", static_cast<uint16_t>(7)), "%!t(uint16=7)"},
      {"s of int64", Sprintf("%s", int64_t{1}), "%!s(int64=1)"},
      {"s of uint64", Sprintf("%s", uint64_t{1}), "%!s(uint64=1)"},
      {"d of error", Sprintf("%d", boom), "%!d(error=boom)"},
      {"d of stringer", Sprintf("%d", Label{}), "%!d(fmt.Stringer=S!)"},
      {"t of bytes per element", Sprintf("%t", std::vector<uint8_t>{1, 2}),
       "[%!t(uint8=1) %!t(uint8=2)]"},
      {"marker keeps width", Sprintf("%5t", 3), "%!t(int=    3)"},
      {"marker keeps precision", Sprintf("%.2t", "hello"), "%!t(string=he)"},
      {"multibyte verb", Sprintf("%é", 1), "%!é(int=1)"},
      {"invalid verb byte", Sprintf("%\xff", 1), "%!\uFFFD(int=1)"},
      {"dot as verb", Sprintf("%.", 5), "%!.(int=5)"},
      {"w outside Errorf", Sprintf("%w", 5), "%!w(int=5)"},
      {"missing", Sprintf("%d"), "%!d(MISSING)"},
      {"missing second", Sprintf("%s %d", "a"), "a %!d(MISSING)"},
      {"missing after flags", Sprintf("%-5.2f"), "%!f(MISSING)"},
      {"extra", Sprintf("%d", 1, "a", 5), "1%!(EXTRA string=a, int=5)"},
      {"extra only", Sprintf("", 5), "%!(EXTRA int=5)"},
      {"extra resets flags", Sprintf("%5d", 1, 2), "    1%!(EXTRA int=2)"},
      {"extra error", Sprintf("x", boom), "x%!(EXTRA error=boom)"},
      {"noverb", Sprintf("abc%"), "abc%!(NOVERB)"},
      {"noverb after flags", Sprintf("%-"), "%!(NOVERB)"},
      {"noverb then extra", Sprintf("%", 1), "%!(NOVERB)%!(EXTRA int=1)"},
      {"percent", Sprintf("100%%"), "100%"},
      {"percent ignores width", Sprintf("%5%"), "%"},
      {"percent takes no argument", Sprintf("%%", 1), "%%!(EXTRA int=1)"},
      {"huge width is malformed", Sprintf("%99999999d", 1), "%!(NOVERB)%!(EXTRA int=1)"},
  });
}

// An index in brackets picks the operand, and later verbs continue from there: after %[2]d a plain
// %d takes operand 3. An invalid index uses nothing up, so "%d %[3]d %d" with 1 and 2 still prints
// the 2 at the end. Once brackets have been used, unused operands are not reported as extra, as
// the case with index 3 and one operand shows.
TEST(FormatTest, ArgumentIndexesAndStars) {
  // A star takes its number from the operands before the value is taken. In "%[3]*.[2]*[1]f" with
  // 12.0, 2 and 6 the width is 6, the precision 2 and the value 12.0, giving " 12.00". A negative
  // star width means left alignment, but a negative star precision is an error. A bad star operand
  // is still consumed, so the value after it prints normally. An index must stand directly before
  // a star or the verb, which is why "%[1]2d" is a bad index.
  check({
      {"reorder", Sprintf("%[2]d %[1]d", 1, 2), "2 1"},
      {"index then next", Sprintf("%[2]d %d", 1, 2, 3), "2 3"},
      {"reuse, no extra", Sprintf("%[1]d %[1]d", 7), "7 7"},
      {"bad index", Sprintf("%[3]d", 1), "%!d(BADINDEX)"},
      {"zero index", Sprintf("%[0]d", 1), "%!d(BADINDEX)"},
      {"not a number", Sprintf("%[x]d", 1), "%!d(BADINDEX)"},
      {"unclosed", Sprintf("%[1", 5), "%!(NOVERB)"},
      {"star width", Sprintf("%*d", 5, 42), "   42"},
      {"star negative width", Sprintf("%*d|", -3, 7), "7  |"},
      {"star precision", Sprintf("%.*f", 2, 3.14159), "3.14"},
      {"indexed star", Sprintf("%[2]*[1]d", 12, 5), "   12"},
      {"bad width", Sprintf("%*d", "x", 5), "%!(BADWIDTH)5"},
      {"bad precision", Sprintf("%.*d", -1, 5), "%!(BADPREC)5"},
      {"star too large", Sprintf("%*d", 10000000, 5), "%!(BADWIDTH)5"},
      {"indexed width and precision", Sprintf("%[3]*.[2]*[1]f", 12.0, 2, 6), " 12.00"},
      {"index resumes the sequence", Sprintf("%d %d %d %#[1]o %#o %#o", 11, 12, 13),
       "11 12 13 013 014 015"},
      {"bad index keeps the sequence", Sprintf("%d %[3]d %d", 1, 2), "1 %!d(BADINDEX) 2"},
      {"index then width", Sprintf("%[1]2d", 2, 1), "%!d(BADINDEX)"},
      {"index then precision", Sprintf("%[1].2d", 5, 6), "%!d(BADINDEX)"},
      {"stray bracket is a verb", Sprintf("%]d", 2, 1), "%!](int=2)d%!(EXTRA int=1)"},
      {"empty index", Sprintf("%.[]"), "%!](BADINDEX)"},
  });
}

// Feeds 3000 random formats to SprintfArgs, once with six operands of different types and once
// with none. Exact output cannot be predicted, so the test checks what must hold for whatever
// format comes up, and a crash or a hang would show up as well.
TEST(FormatTest, MalformedFormatsNeverBreak) {
  // Translated texts reach the formatter at run time; any byte soup must come back as text.
  const std::vector<uint8_t> bytes = {0xff, 0};
  // The one error among the operands, so it is what %w can collect into the wrapped list.
  const Error err = NewError("e");
  // Built mostly from characters that mean something in a format. The percent sign appears three
  // times so that verbs are frequent, and the last three bytes add an invalid byte and a cut-off
  // UTF-8 sequence.
  const char alphabet[] = "%%%#0+- .*[]1290dvsqxXtfegcwUOb\xff\xe6\x97";
  // A fixed seed makes a failure repeatable with the same standard library. The distributions may
  // map the engine's numbers differently in another one.
  std::mt19937 rng(7);
  // The upper bound is inclusive. sizeof counts the terminating NUL, so the last usable index is
  // sizeof minus 2.
  std::uniform_int_distribution<size_t> pick(0, sizeof(alphabet) - 2);
  // Length 0 is included, so the empty format is tried too.
  std::uniform_int_distribution<size_t> length(0, 12);
  for (int n = 0; n < 3000; ++n) {
    std::string format;
    for (size_t k = length(rng); k > 0; --k) format += alphabet[pick(rng)];
    // Fresh in each round, since the size check below would otherwise count errors from earlier
    // formats.
    std::vector<Error> wrapped;
    const FormatArg args[] = {FormatArg(1),     FormatArg("s"), FormatArg(2.5),
                              FormatArg(bytes), FormatArg(err), FormatArg(true)};
    const std::string out = SprintfArgs(format, args, &wrapped);
    // With no operands, verbs that need one take the missing-operand path, which the call above
    // reaches less often.
    const std::string bare = SprintfArgs(format, {});
    // Literal text before the first verb always comes through unchanged.
    const std::string literal = format.substr(0, format.find('%'));
    // If the format has no percent sign, find returns npos and literal is the whole format. Taking
    // substr from position 0 does not throw even when the output is shorter, so that shows up as a
    // mismatch.
    EXPECT_EQ(out.substr(0, literal.size()), literal) << format;
    EXPECT_EQ(bare.substr(0, literal.size()), literal) << format;
    // The one error argument is wrapped at most once, however often %w names it.
    EXPECT_LE(wrapped.size(), 1u) << format;
  }
}

// These need Go's Unicode tables behind IsPrint and a strict UTF-8 decoder; the ASCII
// placeholders in text.cpp get them wrong until the real tables arrive.
TEST(FormatTest, QuoteNeedsUnicodeTables) {
  check({
      {"soft hyphen", Sprintf("%q", "\u00ad"), "\"\\u00ad\""},
      {"no-break space", Sprintf("%q", "\u00a0"), "\"\\u00a0\""},
      {"C1 control", Sprintf("%q", "\u0085"), "\"\\u0085\""},
      {"line separator", Sprintf("%q", "\u2028"), "\"\\u2028\""},
      {"private use", Sprintf("%q", "\ue000"), "\"\\ue000\""},
      {"emoji printable", Sprintf("%q", "\U0001F600"), "\"\U0001F600\""},
      {"tag character", Sprintf("%q", "\U000E0001"), "\"\\U000e0001\""},
      {"BOM", Sprintf("%#q", "\ufeff"), "\"\\ufeff\""},
      {"rune line separator", Sprintf("%q", 0x2028), "'\\u2028'"},
      {"#U not printable", Sprintf("%#U", 0x2028), "U+2028"},
      {"encoded surrogate", Sprintf("%q", "\xed\xa0\x80"), "\"\\xed\\xa0\\x80\""},
      {"overlong", Sprintf("%q", "\xc0\xaf"), "\"\\xc0\\xaf\""},
      {"past max rune", Sprintf("%q", "\xf4\x90\x80\x80"), "\"\\xf4\\x90\\x80\\x80\""},
      {"noncharacter rune", Sprintf("%q", 0x10FFFF), "'\\U0010ffff'"},
      {"noncharacter in string", Sprintf("%q", "\U0010FFFF"), "\"\\U0010ffff\""},
  });
}

}  // namespace
}  // namespace norvex
