/*
 * Runs parse_profiles and parse_prefs on texts held in memory and checks the value returned or the
 * failure's reason and byte offset. Two tables drive the tests: a row holds one input with either
 * the result it must give or the ReaderFailure it must produce, and a loop turns the row into
 * assertions. A row's failure, when set, decides the branch, so its expected value is then not
 * looked at. Offsets count bytes from zero, so editing the text of a failing row means recounting
 * its offset.
 */
#include "desktop/zotero/config_readers.hpp"

#include <gtest/gtest.h>

namespace desktop::zotero {
namespace {

using namespace std::string_literals;

// An empty profile list with no failure is an expectation too: the text parses and names no
// profile, as with a file of comments only.
struct ProfilesCase {
  const char* name;
  std::string text;
  std::vector<Profile> profiles;                 // when no failure is expected
  std::optional<ReaderFailure> failure;
};

// Compares by index, so the order of the profiles counts. Paths are compared as stored text
// through native(), because path equality works on path elements and would take a//b and a/b for
// the same.
bool same(const std::vector<Profile>& a, const std::vector<Profile>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].path.native() != b[i].path.native() || a[i].is_default != b[i].is_default) return false;
  return true;
}

TEST(ParseProfiles, Table) {
  // Relative profile paths are joined to this folder as text, without normalizing: Path=../a=b
  // must give /h/.zotero/zotero/../a=b.
  const std::string base = "/h/.zotero/zotero";
  // A syntax failure points at the first non-blank byte of its line: the indented second [A]
  // starts at 4 + 2 = 6. A bad value is reported where the value begins, so Default=yes, after
  // lines of 11, 7 and 13 bytes, gives 31 + 8 = 39. A missing key has no place of its own and
  // takes that of its section header, which is 10 when the ten bytes of a [General] line come
  // first.
  const std::vector<ProfilesCase> cases = {
      {"relative and absolute, crlf, bom, comments",
       "\xEF\xBB\xBF# c\r\n[General]\r\nStartWithLastProfile=1\r\n\r\n[Profile0]\r\nName=default\r\nIsRelative=1\r\n"
       "Path=abc.default\r\nDefault=1\r\n[Profile1]\r\n; c\r\nIsRelative=0\r\nPath=/srv/p 1\r\n",
       {{base + "/abc.default", true}, {"/srv/p 1", false}}, {}},
      {"value keeps = and dots, empty key accepted",
       "[Profile]\nIsRelative=1\nPath=../a=b\n=x\n", {{base + "/../a=b", false}}, {}},
      {"blanks inside brackets are not a profile", "[ Profile0 ]\nIsRelative=x\n", {}, {}},
      {"only comments", "# a\n;b\n\n", {}, {}},
      {"unicode blanks trimmed", "[Profile0]\n\u3000IsRelative\u00A0=\u20031\nPath=p\n", {{base + "/p", false}}, {}},
      {"short header", "[]\n", {}, ReaderFailure{"invalid_section_header", 0}},
      {"key before any section", "x=1\n", {}, ReaderFailure{"key_outside_section", 0}},
      {"header not closed", "[General\n", {}, ReaderFailure{"invalid_section_header", 0}},
      {"duplicate section", "[A]\n  [A]\n", {}, ReaderFailure{"duplicate_section", 6}},
      {"no equals", "[A]\nfoo\n", {}, ReaderFailure{"expected_key_value", 4}},
      {"duplicate key", "[Profile0]\nPath=a\nPath=b\n", {}, ReaderFailure{"duplicate_key", 18}},
      {"syntax error wins over profile error", "[Profile0]\n[General]\nbad\n", {},
       ReaderFailure{"expected_key_value", 21}},
      {"missing path", "[General]\n[Profile0]\nIsRelative=1\n", {}, ReaderFailure{"missing_profile_path", 10}},
      {"empty path", "[Profile0]\nIsRelative=1\nPath=  \n", {}, ReaderFailure{"empty_profile_path", 29}},
      {"missing is relative", "[Profile0]\nPath=a\n", {}, ReaderFailure{"missing_is_relative", 0}},
      {"is relative true", "[Profile0]\nPath=a\nIsRelative=true\n", {}, ReaderFailure{"invalid_is_relative", 29}},
      {"default yes", "[Profile0]\nPath=a\nIsRelative=1\nDefault=yes\n", {}, ReaderFailure{"invalid_default", 39}},
      {"default empty", "[Profile0]\nPath=a\nIsRelative=1\nDefault=\n", {}, ReaderFailure{"invalid_default", 39}},
      {"relative path that is absolute", "[Profile0]\nPath=/a\nIsRelative=1\n", {},
       ReaderFailure{"profile_path_not_relative", 16}},
      {"absolute path that is relative", "[Profile0]\nPath=a\nIsRelative=0\n", {},
       ReaderFailure{"profile_path_not_absolute", 16}},
  };
  for (const ProfilesCase& c : cases) {
    // Names the row in failure messages. A failed ASSERT ends the whole test, so later rows do not
    // run, while a failed EXPECT lets the loop go on.
    SCOPED_TRACE(c.name);
    auto result = parse_profiles(base, c.text);
    if (c.failure) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().reason, c.failure->reason);
      EXPECT_EQ(result.error().offset, c.failure->offset);
    } else {
      // The streamed text is evaluated only when the assertion fails, which is when error() may be
      // read.
      ASSERT_TRUE(result.has_value()) << result.error().reason << " at " << result.error().offset;
      EXPECT_TRUE(same(*result, c.profiles));
    }
  }
}

struct PrefsCase {
  const char* name;
  // A std::string rather than a C string, so that a row can carry a NUL byte. Such literals need
  // the s suffix, without which the text would end at the NUL.
  std::string bytes;
  // Empty with no failure means that the parse succeeds and no custom folder is in force; a folder
  // set to empty text is a failure instead.
  std::optional<std::string> data_dir;
  std::optional<ReaderFailure> failure;
};

TEST(ParsePrefs, Table) {
  // 49 bytes with its newline, and true begins at byte 42. A dataDir line placed after it has its
  // value at 49 + 10 + 27 + 2 = 88, the offset the folder failures expect. With no dataDir the
  // failure points at 42, the flag that asked for one.
  const std::string on = "user_pref(\"extensions.zotero.useDataDir\", true);\n";
  const std::vector<PrefsCase> cases = {
      {"empty", "", {}, {}},
      {"only comments", "// a\n/* b */ /**/\n", {}, {}},
      {"custom folder", "\xEF\xBB\xBF" + on + "user_pref(\"extensions.zotero.dataDir\", \"/data/zot\");", "/data/zot", {}},
      {"flag false ignores folder", "user_pref(\"extensions.zotero.dataDir\", \"/d\");\n"
                                    "user_pref(\"extensions.zotero.useDataDir\", false);", {}, {}},
      {"true then false", on + "user_pref(\"extensions.zotero.dataDir\", \"/d\");"
                               "user_pref('extensions.zotero.useDataDir',false);", {}, {}},
      {"last folder wins", on + "user_pref(\"extensions.zotero.dataDir\", \"/a\");\n"
                                "user_pref(\"extensions.zotero.dataDir\", '/b\\u00e9');", "/b\xC3\xA9", {}},
      {"other values skipped", "user_pref(\"a\", -1.5e+3); user_pref(\"b\", 'x\\\"\\n'); user_pref(\"c\", true);\n" + on +
                                   "user_pref(\"extensions.zotero.dataDir\", \"/\\uD83D\\uDE00\");", "/\xF0\x9F\x98\x80", {}},
      {"nul ends a line comment", "//x\0user_pref(\"a\", 1);"s, {}, {}},
      {"missing folder", on, {}, ReaderFailure{"missing_data_directory", 42}},
      {"empty folder", on + "user_pref(\"extensions.zotero.dataDir\", \"\");", {},
       ReaderFailure{"empty_data_directory", 88}},
      {"nul in folder", on + "user_pref(\"extensions.zotero.dataDir\", \"/a\\x00\");", {},
       ReaderFailure{"nul_in_data_directory", 88}},
      {"latin1 byte in folder", on + "user_pref(\"extensions.zotero.dataDir\", \"/\\xe9\");", {},
       ReaderFailure{"invalid_string_utf8", 88}},
      {"relative folder", on + "user_pref(\"extensions.zotero.dataDir\", \"zot\");", {},
       ReaderFailure{"data_directory_not_absolute", 88}},
      {"capital True", "user_pref(\"extensions.zotero.useDataDir\", True);", {}, ReaderFailure{"expected_boolean", 42}},
      {"true followed by a letter", "user_pref(\"extensions.zotero.useDataDir\", truex);", {},
       ReaderFailure{"expected_close_parenthesis", 46}},
      {"other statement", "pref(\"a\", 1);", {}, ReaderFailure{"expected_user_pref", 0}},
      {"no parenthesis", "user_pref \"a\", 1);", {}, ReaderFailure{"expected_open_parenthesis", 10}},
      {"name not a string", "user_pref(a, 1);", {}, ReaderFailure{"expected_string", 10}},
      {"no comma", "user_pref(\"a\" 1);", {}, ReaderFailure{"expected_comma", 14}},
      {"brace value", "user_pref(\"a\", {});", {}, ReaderFailure{"expected_preference_value", 15}},
      {"value at end", "user_pref(\"a\",", {}, ReaderFailure{"expected_preference_value", 14}},
      {"no semicolon", "user_pref(\"a\", 1)", {}, ReaderFailure{"expected_semicolon", 17}},
      {"unterminated string", "user_pref(\"a, 1);", {}, ReaderFailure{"unterminated_string", 10}},
      {"unterminated comment", "  /* x", {}, ReaderFailure{"unterminated_comment", 2}},
      {"nul in block comment", "/* \0 */"s, {}, ReaderFailure{"nul_in_prefs", 3}},
      {"nul at top level", "\0"s, {}, ReaderFailure{"nul_in_prefs", 0}},
      {"unsupported escape", "user_pref(\"a\\q\", 1);", {}, ReaderFailure{"unsupported_escape", 12}},
      {"backslash at end", "user_pref(\"a\\", {}, ReaderFailure{"incomplete_escape", 12}},
      {"bad hex", "user_pref(\"\\x4g\", 1);", {}, ReaderFailure{"invalid_hex_escape", 11}},
      {"short hex", "user_pref(\"\\u12", {}, ReaderFailure{"incomplete_hex_escape", 11}},
      {"lone high surrogate", "user_pref(\"\\uD83D\", 1);", {}, ReaderFailure{"invalid_string_unicode", 10}},
      {"high then not low", "user_pref(\"\\uD83D\\u0041\", 1);", {}, ReaderFailure{"invalid_string_unicode", 10}},
      {"lone low surrogate", "user_pref(\"\\uDE00\", 1);", {}, ReaderFailure{"invalid_string_unicode", 10}},
  };
  for (const PrefsCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = parse_prefs(c.bytes);
    if (c.failure) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().reason, c.failure->reason);
      EXPECT_EQ(result.error().offset, c.failure->offset);
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().reason << " at " << result.error().offset;
      if (c.data_dir) {
        ASSERT_TRUE(result->has_value());
        EXPECT_EQ((*result)->native(), *c.data_dir);
      } else {
        EXPECT_FALSE(result->has_value());
      }
    }
  }
}

}  // namespace
}  // namespace desktop::zotero
