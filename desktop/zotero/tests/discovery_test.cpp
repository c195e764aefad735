/*
 * Builds throwaway home folders holding Zotero's configuration files and databases, and checks
 * which path discover returns or which failure text it gives. Failures come in two forms: a plain
 * code such as ZOTERO_DATABASE_NOT_FOUND, or JSON with a code and a diagnostic, which the tests
 * take apart through json_of. A test lays out its files with FixtureHome, turns a home into a
 * context and passes that to discover. The last test covers the detection of an installed program,
 * which takes its search folders from an InstallEnvironment instead.
 */
#include "desktop/zotero/discovery.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "desktop/zotero/tests/zotero_fixture.hpp"

namespace desktop::zotero {
namespace {

namespace fs = std::filesystem;

// A hand-made Linux home with Zotero's configuration files; nothing here comes from Zotero.
class FixtureHome {
 public:
  FixtureHome() {
    // mkdtemp replaces the X characters in place, so the template must be a mutable string of its
    // own.
    std::string templ = (fs::temp_directory_path() / "zotero-home-XXXXXX").string();
    root_ = fs::path(::mkdtemp(templ.data()));
  }
  // Gives the owner access to the root again so that remove_all can enter it. Both calls report
  // through ec instead of throwing, since an exception leaving a destructor would end the program.
  ~FixtureHome() {
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  fs::path registry() const { return root_ / ".zotero/zotero"; }
  // The path must be relative: joining an absolute one would drop root_ and write outside the
  // home. Returns the full path so that a test can change the file's permissions or remove it.
  fs::path write(const fs::path& relative, std::string_view content) const {
    const fs::path p = root_ / relative;
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the content is flushed before
    // the caller goes on to read the file.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  // These two bytes are no SQLite header, yet discover answers with the path, so the tests cover
  // where a database is found and not what it contains.
  fs::path database(const fs::path& relative_dir) const { return write(relative_dir / "zotero.sqlite", "db"); }
  DiscoveryContext context() const { return context_from_home(root_); }

 private:
  fs::path root_;
};

std::string profiles(std::initializer_list<std::string> sections) {
  std::string out = "[General]\nStartWithLastProfile=1\n\n";
  for (const std::string& s : sections) out += s + "\n";
  return out;
}

// The folder goes into the string literal unescaped, so it must hold no quote or backslash. The
// flag comes last and is true; a caller can append another useDataDir line to override it.
std::string prefs_with_dir(const fs::path& dir) {
  return "// Mozilla User Preferences\n"
         "user_pref(\"browser.cache.disk.capacity\", 1048576);\n"
         "user_pref(\"extensions.zotero.dataDir\", \"" + dir.string() + "\");\n"
         "user_pref(\"extensions.zotero.useDataDir\", true);\n";
}

using testing::json_of;

TEST(Discovery, FindsTheDatabaseByTheDocumentedOrder) {
  struct Case {
    const char* name;
    // Fills a new home before discover runs; files the search must not choose are put there as
    // well.
    std::function<void(FixtureHome&)> setup;
    std::string expected;  // relative to the home, or a plain code
  };
  const std::vector<Case> cases = {
      {"no registry: ~/Zotero wins over the registry folder",
       [](FixtureHome& h) { h.database("Zotero"); h.database(".zotero/zotero"); }, "Zotero/zotero.sqlite"},
      {"no registry, only the registry folder", [](FixtureHome& h) { h.database(".zotero/zotero"); },
       ".zotero/zotero/zotero.sqlite"},
      {"nothing anywhere", [](FixtureHome&) {}, "ZOTERO_DATABASE_NOT_FOUND"},
      {"relative profile with a custom data folder",
       [](FixtureHome& h) {
         h.write(".zotero/zotero/profiles.ini", profiles({"[Profile0]\nName=default\nIsRelative=1\nPath=ab12.default"}));
         h.write(".zotero/zotero/ab12.default/prefs.js", prefs_with_dir(h.root() / "Documents/Zot Data"));
         h.database("Documents/Zot Data");
         // A decoy: the folder named in prefs.js must win over ~/Zotero.
         h.database("Zotero");
       },
       "Documents/Zot Data/zotero.sqlite"},
      {"absolute profile path, legacy database in the profile",
       [](FixtureHome& h) {
         h.write(".zotero/zotero/profiles.ini",
                 profiles({"[Profile0]\nIsRelative=0\nPath=" + (h.root() / "elsewhere/p").string() + "\nDefault=1"}));
         // There is no prefs.js here, so the profile uses the default places, and the database
         // lies in a zotero folder inside the profile.
         h.database("elsewhere/p/zotero");
       },
       "elsewhere/p/zotero/zotero.sqlite"},
      {"custom folder without a database does not fall back",
       [](FixtureHome& h) {
         h.write(".zotero/zotero/profiles.ini", profiles({"[Profile0]\nIsRelative=1\nPath=p"}));
         h.write(".zotero/zotero/p/prefs.js", prefs_with_dir(h.root() / "empty"));
         // Present so that a fallback to ~/Zotero would show up as a path where a failure is
         // expected.
         h.database("Zotero");
       },
       "ZOTERO_DATABASE_NOT_FOUND"},
      {"one default among several: only it is resolved",
       [](FixtureHome& h) {
         h.write(".zotero/zotero/profiles.ini",
                 profiles({"[Profile0]\nIsRelative=1\nPath=a", "[Profile1]\nIsRelative=1\nPath=b\nDefault=1"}));
         // Reading this file would end in a parse failure, so a successful result shows that the
         // profile not marked as default was left alone.
         h.write(".zotero/zotero/a/prefs.js", "garbage");
         h.database(".zotero/zotero/b/zotero");
       },
       ".zotero/zotero/b/zotero/zotero.sqlite"},
      {"two profiles agreeing on ~/Zotero",
       [](FixtureHome& h) {
         h.write(".zotero/zotero/profiles.ini",
                 profiles({"[Profile0]\nIsRelative=1\nPath=a", "[Profile1]\nIsRelative=1\nPath=b"}));
         // Neither profile is the default, so both are resolved; they arrive at the same file,
         // which leaves nothing ambiguous.
         h.database("Zotero");
       },
       "Zotero/zotero.sqlite"},
      {"two profiles, database only in one",
       [](FixtureHome& h) {
         h.write(".zotero/zotero/profiles.ini",
                 profiles({"[Profile0]\nIsRelative=1\nPath=a", "[Profile1]\nIsRelative=1\nPath=b"}));
         // Profile a leads to no database, yet the one found through b is not taken: profiles that
         // disagree are ambiguous even when just one of them has a database.
         h.database(".zotero/zotero/b/zotero");
       },
       "ZOTERO_DATABASE_AMBIGUOUS"},
      {"two profiles, different databases",
       [](FixtureHome& h) {
         h.write(".zotero/zotero/profiles.ini",
                 profiles({"[Profile0]\nIsRelative=1\nPath=a", "[Profile1]\nIsRelative=1\nPath=b"}));
         h.write(".zotero/zotero/a/prefs.js", prefs_with_dir(h.root() / "one"));
         h.write(".zotero/zotero/b/prefs.js", prefs_with_dir(h.root() / "two"));
         h.database("one");
         h.database("two");
       },
       "ZOTERO_DATABASE_AMBIGUOUS"},
      {"data folder switched off again uses the defaults",
       [](FixtureHome& h) {
         h.write(".zotero/zotero/profiles.ini", profiles({"[Profile0]\nIsRelative=1\nPath=p"}));
         h.write(".zotero/zotero/p/prefs.js",
                 prefs_with_dir(h.root() / "one") + "user_pref(\"extensions.zotero.useDataDir\", false);\n");
         // A decoy in the folder that prefs.js still names; the later false flag must keep it from
         // being used.
         h.database("one");
         h.database("Zotero");
       },
       "Zotero/zotero.sqlite"},
      {"database that is a folder", [](FixtureHome& h) { fs::create_directories(h.root() / "Zotero/zotero.sqlite"); },
       "ZOTERO_DATABASE_INVALID"},
      {"symbolic link resolves to its target",
       [](FixtureHome& h) {
         h.database("real");
         fs::create_directories(h.root() / "Zotero");
         // The expected path is the link's target, so discover has to return the resolved path and
         // not the one it looked under.
         fs::create_symlink(h.root() / "real/zotero.sqlite", h.root() / "Zotero/zotero.sqlite");
       },
       "real/zotero.sqlite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureHome home;
    c.setup(home);
    auto result = discover(home.context(), std::nullopt);
    // An expected text with this prefix is a failure code; anything else is a path below the home.
    if (c.expected.starts_with("ZOTERO_")) {
      ASSERT_FALSE(result.has_value()) << result->string();
      EXPECT_EQ(result.error(), c.expected);
    } else {
      ASSERT_TRUE(result.has_value()) << result.error();
      // The temporary folder may itself be reached through a link, so the expected path is made
      // canonical too. canonical needs the file to exist.
      EXPECT_EQ(*result, fs::canonical(home.root() / c.expected));
    }
  }
}

TEST(Discovery, MalformedConfigurationGivesAPositionedDiagnostic) {
  FixtureHome home;
  home.write(".zotero/zotero/profiles.ini", profiles({"[Profile0]\r\nIsRelative=1\r\nPath=p"}));
  // The fault sits on line 3 after a two-byte character, which counts as one column.
  home.write(".zotero/zotero/p/prefs.js", "// \xC3\xA9\r\n\r\n/* \xC3\xA9 */ user_pref(\"x\", {});\n");
  // With a usable database in the default place, the failure shows that a broken prefs.js is
  // reported and not skipped.
  home.database("Zotero");
  auto result = discover(home.context(), std::nullopt);
  ASSERT_FALSE(result.has_value());
  const nlohmann::json error = json_of(result.error());
  EXPECT_EQ(error["code"], "ZOTERO_CONFIG_INVALID");
  const nlohmann::json& d = error["diagnostic"];
  EXPECT_EQ(d["stage"], "parse_prefs");
  EXPECT_EQ(d["fileKind"], "prefs.js");
  EXPECT_EQ(d["reason"], "expected_preference_value");
  EXPECT_EQ(d["line"], 3);
  EXPECT_EQ(d["column"], 24);
  EXPECT_EQ(d["byteOffset"], 33);
  // The file was read without trouble and only its text is wrong, so there is no system error to
  // give.
  EXPECT_TRUE(d["osErrorCode"].is_null());
  EXPECT_FALSE(d.contains("filePath"));  // paths stay in the log
  EXPECT_EQ(d["diagnosticId"].get<std::string>().size(), 36u);
  // Compact, keys in ascending order.
  EXPECT_EQ(result.error().find(' '), std::string::npos);
  // Searched in the raw text because a parsed nlohmann::json object sorts its keys and would hide
  // the order they were written in.
  EXPECT_LT(result.error().find("byteOffset"), result.error().find("column"));
}

TEST(Discovery, RegistryFailures) {
  {
    FixtureHome home;
    // The bad byte follows 11 bytes of header line and the 6 of Path=a, hence offset 17. The
    // section also lacks IsRelative, but the encoding is checked first, in the read_config stage.
    home.write(".zotero/zotero/profiles.ini", "[Profile0]\nPath=a\xFF\n");
    auto d = json_of(discover(home.context(), std::nullopt).error())["diagnostic"];
    EXPECT_EQ(d["stage"], "read_config");
    EXPECT_EQ(d["reason"], "invalid_utf8");
    EXPECT_EQ(d["fileKind"], "profiles.ini");
    EXPECT_EQ(d["byteOffset"], 17);
    EXPECT_EQ(d["line"], 2);
  }
  {
    FixtureHome home;
    home.write(".zotero/zotero/profiles.ini", "[Profile0]\nIsRelative=1\n");
    auto d = json_of(discover(home.context(), std::nullopt).error())["diagnostic"];
    EXPECT_EQ(d["stage"], "parse_profiles");
    EXPECT_EQ(d["reason"], "missing_profile_path");
    // A missing key is placed at its section header, here the very start of the file.
    EXPECT_EQ(d["line"], 1);
    EXPECT_EQ(d["column"], 1);
  }
  // Root may read a file whatever its permission bits say, so the denial cannot be produced when
  // running as root.
  if (::geteuid() != 0) {
    FixtureHome home;
    const fs::path ini = home.write(".zotero/zotero/profiles.ini", "[General]\n");
    fs::permissions(ini, fs::perms::none);
    auto error = json_of(discover(home.context(), std::nullopt).error());
    EXPECT_EQ(error["code"], "ZOTERO_PERMISSION_DENIED");
    EXPECT_EQ(error["diagnostic"]["reason"], "config_permission_denied");
    EXPECT_EQ(error["diagnostic"]["osErrorCode"], EACCES);
    // No text was read, so there is no position to report.
    EXPECT_TRUE(error["diagnostic"]["line"].is_null());
  }
  {
    // A pipe where the registry should be must not stall discovery.
    FixtureHome home;
    // mkfifo does not create parent folders, so the registry folder must exist first.
    fs::create_directories(home.registry());
    ASSERT_EQ(::mkfifo((home.registry() / "profiles.ini").c_str(), 0600), 0);
    // A blocking open of a pipe for reading waits until a writer appears, and none does here, so a
    // regression would hang the test rather than fail it.
    auto error = json_of(discover(home.context(), std::nullopt).error());
    EXPECT_EQ(error["code"], "ZOTERO_READ_FAILED");
    EXPECT_EQ(error["diagnostic"]["reason"], "config_read_failed");
  }
}

TEST(Discovery, EnvironmentAndExplicitPath) {
  auto relative = discover(context_from_home(fs::path("relative/home")), std::nullopt);
  ASSERT_FALSE(relative.has_value());
  const auto d = json_of(relative.error())["diagnostic"];
  EXPECT_EQ(d["stage"], "environment");
  EXPECT_EQ(d["fileKind"], "environment");
  EXPECT_EQ(d["reason"], "environment_path_not_absolute");

  // A home that is not known at all gives the plain code, unlike a relative one, which gives a
  // diagnostic.
  EXPECT_EQ(discover(context_from_home(std::nullopt), std::nullopt).error(), "ZOTERO_DATABASE_NOT_FOUND");

  FixtureHome home;
  const fs::path db = home.database("picked");
  home.database("Zotero");
  // An explicit path is all that matters, even beside an unusable environment.
  EXPECT_EQ(discover(context_from_home(fs::path("relative")), db).value(), fs::canonical(db));
  // ~/Zotero holds a database at this point, so the failure shows that a missing explicit path
  // does not fall back to the search.
  EXPECT_EQ(discover(home.context(), home.root() / "missing.sqlite").error(), "ZOTERO_DATABASE_NOT_FOUND");
}

TEST(Discovery, NothingIsWritten) {
  FixtureHome home;
  home.write(".zotero/zotero/profiles.ini", profiles({"[Profile0]\nIsRelative=1\nPath=p"}));
  home.write(".zotero/zotero/p/prefs.js", prefs_with_dir(home.root() / "data"));
  home.database("data");
  // Notes path and size, with 0 for anything but a regular file. Sorting is needed because
  // directory iteration has no fixed order.
  auto listing = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(home.root()))
      out.push_back(e.path().string() + ":" + std::to_string(e.is_regular_file() ? e.file_size() : 0));
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto before = listing();
  // Success is required first, so that the comparison covers a search that went through the
  // registry and prefs.js to a database.
  ASSERT_TRUE(discover(home.context(), std::nullopt).has_value());
  EXPECT_EQ(listing(), before);
}

TEST(InstallCheck, LooksForTheProgramOnThePathAndADesktopEntry) {
  FixtureHome home;
  // The search path splits at its colons into the bin folder, an empty entry and a relative one.
  InstallEnvironment env{.path = (home.root() / "bin").string() + "::relative", .home = home.root(),
                         .xdg_data_dirs = (home.root() / "share").string()};
  const auto candidates = install_candidates(env);
  ASSERT_EQ(candidates.size(), 3u);  // empty and relative search-path entries are ignored
  EXPECT_EQ(candidates[0], home.root() / "bin/zotero");
  EXPECT_EQ(candidates[1], home.root() / ".local/share/applications/zotero.desktop");
  EXPECT_EQ(candidates[2], home.root() / "share/applications/zotero.desktop");

  EXPECT_FALSE(detect_zotero_installed(env));
  // A file created through a stream gets no execute bit, so finding it by name alone must not
  // count as installed.
  const fs::path program = home.write("bin/zotero", "#!/bin/sh\n");
  EXPECT_FALSE(detect_zotero_installed(env));  // not executable
  fs::permissions(program, fs::perms::owner_exec, fs::perm_options::add);
  EXPECT_TRUE(detect_zotero_installed(env));
  // With the program gone, the next positive answer can come only from the desktop entry, which
  // needs no execute bit.
  fs::remove(program);
  home.write("share/applications/zotero.desktop", "[Desktop Entry]\n");
  EXPECT_TRUE(detect_zotero_installed(env));
}

}  // namespace
}  // namespace desktop::zotero
