/*
 * Checks the music index from end to end: walking a folder for audio files, ordering the paths,
 * reading and writing the JSON cache, folding text for comparison, and choosing where the cache
 * lives. Tests that need a disk build a temporary tree, call the code under test and compare both
 * the returned list and the bytes left in the cache file. The parsing, folding and extension tests
 * are plain tables of inputs and results. Several cases plant a cache whose content differs from
 * the real folder, so the returned list shows whether the cache or a scan was used.
 */
#include "cache.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "cache_json.h"
#include "text_fold.h"
#include "utf8.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// Creates missing parent folders first, so callers can name nested paths directly. An existing
// file is truncated, which lets a test replace a cache file's whole content with one call.
void touch(const fs::path& p, std::string_view text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A file that cannot be opened gives an empty string, so a missing cache file shows up as a failed
// comparison instead of an exception.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sets (or unsets) an environment variable for one test and puts it back.
class ScopedEnv {
 public:
  // The old value is copied before the change, because the pointer from getenv may no longer be
  // valid after setenv or unsetenv.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name))
      old_ = old;
    // An empty string and nullopt differ: the first leaves the variable set but empty, the second
    // removes it. The location table relies on both states.
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; the callers here pass string
  // literals.
  const char* name_;
  // Empty when the variable did not exist before, in which case the destructor removes it again.
  std::optional<std::string> old_;
};

// A fresh folder with a music tree and a cache location inside it.
class TempTree : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tavrin-cache-test-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so it needs a writable buffer, and tmpl holds
    // the real folder name only after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    music_ = dir_ / "music";
    fs::create_directories(music_);
    // The cache sits beside the music folder, not in it, so writing the index never changes the
    // tree being scanned. The false marks the location as not shared.
    where_ = CacheLocation{dir_ / "cache", false};
  }
  void TearDown() override {
    // The error_code overloads keep cleanup from throwing. Owner rights on the top folder are
    // added back first, since a test may have changed its mode.
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  // Spells the expected path out by hand, so a change of the folder or file name in the code under
  // test makes these tests fail.
  fs::path cache_file() const { return where_.base / "tavrin" / "file_index.json"; }
  std::string m(std::string_view rel) const { return (music_ / rel).string(); }

  fs::path dir_, music_;
  CacheLocation where_;
};

using WalkTest = TempTree;

TEST_F(WalkTest, KeepsRegularFilesWithAudioExtensionsOnly) {
  // The dot needs something before it: ".wav" is a bare hidden name and is left out, while
  // "..opus" has the stem "." and counts. A broken byte in the stem does no harm, but one in the
  // extension matches nothing.
  for (const char* name : {"A.MP3", "b.Flac", "c.txt", ".wav", "d.", "noext", "e.ogg.bak", "f.tar.wav", "..opus",
                           "sub/deeper/g.Ogg", ".hidden/h.M4A", "i.aac", "j.WMA", "k.opus", "bad\xff.mp3", "l.\xff"})
    touch(music_ / name);
  // From here on the entries have an audio extension, or lead to a file that has one, but are not
  // regular files reached through real folders: a directory, a file link, a linked directory and a
  // FIFO.
  fs::create_directories(music_ / "folder.mp3");
  fs::create_symlink(music_ / "A.MP3", music_ / "link.mp3");
  fs::create_directories(dir_ / "elsewhere");
  touch(dir_ / "elsewhere" / "outside.mp3");
  fs::create_directory_symlink(dir_ / "elsewhere", music_ / "linked-dir");
  ASSERT_EQ(::mkfifo(m("pipe.mp3").c_str(), 0600), 0);

  // The order is by byte value, so dots come before capitals and capitals before small letters;
  // "b.Flac" precedes the "bad" name because '.' is lower than 'a'.
  const PathList expected = {m("..opus"),    m(".hidden/h.M4A"), m("A.MP3"), m("b.Flac"), m("bad\xff.mp3"),
                             m("f.tar.wav"), m("i.aac"),         m("j.WMA"), m("k.opus"), m("sub/deeper/g.Ogg")};
  EXPECT_EQ(get_audio_files(music_), expected);
}

TEST_F(WalkTest, SortsComponentByComponent) {
  for (const char* name : {"ab.mp3", "a.mp3", "a/z.mp3", "a-b.mp3", "a/y/x.mp3", "B.mp3"})
    touch(music_ / name);
  // Byte order of whole strings would put "a-b.mp3" and "a.mp3" before "a/...".
  const PathList expected = {m("B.mp3"), m("a/y/x.mp3"), m("a/z.mp3"), m("a-b.mp3"), m("a.mp3"), m("ab.mp3")};
  // The folder name "a" is a prefix of "a-b.mp3" and "a.mp3", so everything inside that folder
  // comes before both.
  EXPECT_EQ(get_audio_files(music_), expected);

  struct Case {
    const char* a;
    const char* b;
    bool less;
  };
  // Bytes compare as unsigned: 0xff sorts after 'a', where a signed char would put it first. A
  // path sorts before its own descendants, and equal paths are not less than each other, as
  // std::sort requires of a comparison.
  for (const Case& c : {Case{"r/a/b", "r/a-b", true}, Case{"r/a", "r/a/b", true}, Case{"r/a/b", "r/a", false},
                        Case{"r/\xff", "r/a", false}, Case{"r/a", "r/a", false}, Case{"r/A", "r/a", true}})
    EXPECT_EQ(path_component_less(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST_F(WalkTest, FollowsARootThatIsALinkAndKeepsItsSpelling) {
  touch(music_ / "sub" / "t.mp3");
  const fs::path link = dir_ / "root-link";
  fs::create_directory_symlink(music_, link);
  // The root is the one link that is followed. Results begin with the link's path rather than its
  // target, so they match the root the caller passed.
  EXPECT_EQ(get_audio_files(link), PathList{(link / "sub" / "t.mp3").string()});
  // A trailing separator is not doubled; a relative root stays relative.
  EXPECT_EQ(get_audio_files(music_.string() + "/"), PathList{m("sub/t.mp3")});
}

TEST_F(WalkTest, MissingRootOrUnreadableFolderGivesWhatCanBeRead) {
  // A root that does not exist, or an empty one, yields an empty list, not an exception.
  EXPECT_TRUE(get_audio_files(dir_ / "nope").empty());
  EXPECT_TRUE(get_audio_files("").empty());
  touch(music_ / "ok.mp3");
  touch(music_ / "locked" / "hidden.mp3");
  fs::permissions(music_ / "locked", fs::perms::none);
  if (::geteuid() != 0) {
    EXPECT_EQ(get_audio_files(music_), PathList{m("ok.mp3")});
    EXPECT_TRUE(get_audio_files(music_ / "locked").empty());
  } else {
    // Root reads any folder: walk as an unprivileged user in a child.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::others_exec);
    // mkdtemp creates the top folder for its owner alone. The child needs execute permission there
    // to pass through, and read permission as well on the music folder to list it.
    fs::permissions(music_, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The group is changed first, because after giving up user 0 the process could no longer do
      // so. The verdict travels in the exit status, as assertions failing in the child would not
      // reach the parent, and _exit skips the exit handlers and buffered output inherited from the
      // test runner.
      const bool ok = ::setgid(65534) == 0 && ::setuid(65534) == 0 &&
                      get_audio_files(music_) == PathList{m("ok.mp3")} && get_audio_files(music_ / "locked").empty();
      ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // WIFEXITED comes first because the exit status means something only if the child ended
    // normally, not by a signal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the locked folder is skipped, the rest listed";
  }
  // Without this, an ordinary user could not empty the folder in TearDown, which restores rights
  // on the top folder only.
  fs::permissions(music_ / "locked", fs::perms::owner_all);
}

TEST(AudioExtension, RulesTable) {
  struct Case {
    const char* name;
    bool audio;
  };
  // Only the text after the last dot counts, so "a.mp3." has an empty extension and fails. Letter
  // case is ignored but accents are not: the "m" followed by a combining mark does not pass as
  // "mp3", although the folding used for searches would drop that mark.
  for (const Case& c :
       {Case{"a.mp3", true}, Case{"a.MP3", true}, Case{"a.Mp3", true}, Case{"a.FlAc", true}, Case{"a.wav", true},
        Case{".wav", false}, Case{"a.", false}, Case{"mp3", false}, Case{"a.mp4", false}, Case{"a.mp3.", false},
        Case{"a.\xff", false}, Case{"a.m\xcc\x8cp3", false}, Case{"..mp3", true}, Case{"a b.opus", true},
        Case{"a.OPUS ", false}, Case{"a.aiff", true}, Case{"a.AIF", true}, Case{"a.mka", true}, Case{"a.aifc", false}})
    EXPECT_EQ(has_audio_extension(c.name), c.audio) << c.name;
}

TEST(CacheParse, AcceptsTheFormatWithItsFreedoms) {
  struct Case {
    std::string text;
    CacheFile want;
  };
  const Case cases[] = {
      {R"({"root":"/m","files":["/m/a.mp3","/m/b.flac"]})", {"/m", {"/m/a.mp3", "/m/b.flac"}}},
      {" \t\r\n{ \"files\" : [ ] , \"root\" : \"/m\" }\n ", {"/m", {}}},
      {R"({"root":"/m","extra":{"a":[1,-2.5e+3,true,false,null,{"b":"\u00e9"}]},"files":[],"n":0})", {"/m", {}}},
      {R"({"root":"\u00e9\ud83c\udfb5\/\"\\\b\f\n\r\t","files":["caf\u00C9"]})",
       {"\xc3\xa9\xf0\x9f\x8e\xb5/\"\\\b\f\n\r\t", {"caf\xc3\x89"}}},
      {"{\"root\":\"caf\xc3\xa9\",\"files\":[\"\xf0\x9f\x8e\xb5\"]}", {"caf\xc3\xa9", {"\xf0\x9f\x8e\xb5"}}},
  };
  for (const Case& c : cases) {
    const auto got = parse_cache(c.text);
    // Must be a fatal check, since the next line dereferences the optional.
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(CacheParse, RejectsEverythingElse) {
  const std::string deep_value = std::string(200, '[') + std::string(200, ']');
  // One defect anywhere rejects the whole text; no partial result is returned. Covered are
  // missing, repeated and wrongly typed keys (even a repeated unknown key), trailing commas and
  // text, raw control characters, lone or swapped surrogates, malformed numbers and escapes, and
  // bytes that are not UTF-8, even after the closing brace.
  for (const std::string& text : {
           std::string(),
           std::string("[]"),
           std::string(R"({"root":"/m"})"),
           std::string(R"({"files":[]})"),
           std::string(R"({"root":"/m","files":[],"root":"/m"})"),
           std::string(R"({"root":"/m","files":[],"files":[]})"),
           std::string(R"({"root":"/m","files":[],"x":1,"x":2})"),
           std::string(R"({"root":1,"files":[]})"),
           std::string(R"({"root":null,"files":[]})"),
           std::string(R"({"root":"/m","files":"a"})"),
           std::string(R"({"root":"/m","files":["a",1]})"),
           std::string(R"({"root":"/m","files":["a",]})"),
           std::string(R"({"root":"/m","files":[],})"),
           std::string(R"({"root":"/m","files":[]}x)"),
           std::string(R"({"root":"/m","files":[]}{})"),
           std::string(R"({"root":"/m","files":["/m/a.mp3")"),
           std::string("{\"root\":\"/m\",\"files\":[\"a\tb\"]}"),
           std::string(R"({"root":"\ud800","files":[]})"),
           std::string(R"({"root":"\udc00\ud800","files":[]})"),
           std::string(R"({"root":"\x41","files":[]})"),
           std::string(R"({"root":"\u12","files":[]})"),
           std::string(R"({"root":"/m","files":[],"n":01})"),
           std::string(R"({"root":"/m","files":[],"n":1.})"),
           std::string(R"({"root":"/m","files":[],"n":-})"),
           std::string(R"({"root":"/m","files":[],"n":tru})"),
           std::string(R"({root:"/m","files":[]})"),
           std::string("{\"root\":\"/m\xff\",\"files\":[]}"),
           std::string("{\"root\":\"/m\",\"files\":[]}\xc3"),
           std::string(R"({"root":"/m","files":[],"deep":)") + deep_value + "}",
       })
    EXPECT_FALSE(parse_cache(text).has_value()) << text;
  // Nesting within the limit is fine.
  const std::string ok_value = std::string(100, '[') + std::string(100, ']');
  // With 200 nested arrays refused above and 100 accepted here, the depth limit is pinned to a
  // range, not to an exact value.
  EXPECT_TRUE(parse_cache(R"({"root":"/m","files":[],"deep":)" + ok_value + "}").has_value());
}

TEST(CacheParse, WritesCompactlyAndReadsBack) {
  // The last name holds a genuine U+FFFD, which is valid UTF-8. It must be written as ordinary
  // text, without the extra byte members used for broken names.
  const CacheFile cache{"/m \"q\" \\", {"/m/a\x01\x1f.mp3", "/m/caf\xc3\xa9\n.mp3", "/m/\xef\xbf\xbd.ogg"}};
  const std::string text = serialize_cache(cache);
  EXPECT_EQ(text,
            "{\"root\":\"/m \\\"q\\\" \\\\\",\"files\":[\"/m/a\\u0001\\u001f.mp3\",\"/m/caf\xc3\xa9\\n.mp3\","
            "\"/m/\xef\xbf\xbd.ogg\"]}");
  EXPECT_EQ(parse_cache(text), cache);
  // An empty list still writes "files", because the parser rejects a cache without that key.
  EXPECT_EQ(serialize_cache(CacheFile{"/m", {}}), R"({"root":"/m","files":[]})");
}

// Names that are not UTF-8 go through the cache byte for byte; the file
// stays JSON of valid text, its "root" and "files" hold every name as text
// (a reader that skips the byte members still reads all the UTF-8 names),
// and an index of UTF-8 names only is written exactly as before.
TEST(CacheParse, NamesThatAreNotUtf8SurviveAWriteAndARead) {
  const CacheFile cache{"/m", {"/m/ok.mp3", "/m/x\xff.mp3", "/m/caf\xc3\xa9.ogg", "/m/a\xe2\x82z.wav"}};
  std::string text = serialize_cache(cache);
  // Each broken name appears twice: readable in "files" with U+FFFD in place of the bad bytes, and
  // exact in "file_bytes" as a zero-based position and hex. So "1:2f6d2f78ff2e6d7033" restores
  // entry 1 as "/m/x", the byte ff and ".mp3". Names that are already valid get no byte entry.
  EXPECT_EQ(text,
            "{\"root\":\"/m\",\"files\":[\"/m/ok.mp3\",\"/m/x\xef\xbf\xbd.mp3\",\"/m/caf\xc3\xa9.ogg\","
            "\"/m/a\xef\xbf\xbdz.wav\"],\"file_bytes\":[\"1:2f6d2f78ff2e6d7033\",\"3:2f6d2f61e2827a2e776176\"]}");
  EXPECT_TRUE(utf8::is_valid(text));
  EXPECT_EQ(parse_cache(text), cache);
  const CacheFile odd_root{"/m\xfe", {"/m\xfe/a.mp3"}};
  text = serialize_cache(odd_root);
  // The root is a single value, so its hex form carries no position prefix: 2f 6d fe is "/m"
  // followed by the broken byte.
  EXPECT_NE(text.find("\"root_bytes\":\"2f6dfe\""), std::string::npos) << text;
  EXPECT_TRUE(utf8::is_valid(text));
  EXPECT_EQ(parse_cache(text), odd_root);
  // Byte entries that do not belong to their name, or cannot be read, make the file invalid.
  for (const char* bad : {R"({"root":"/m","files":["/m/a"],"file_bytes":["0:2f6d2f62"]})",
                          R"({"root":"/m","files":["/m/a"],"file_bytes":["1:2f6d2f61"]})",
                          R"({"root":"/m","files":["/m/a"],"file_bytes":["0:2f6d2f6"]})",
                          R"({"root":"/m","files":["/m/a"],"file_bytes":["x:2f6d2f61"]})",
                          R"({"root":"/m","files":["/m/a"],"file_bytes":[],"file_bytes":[]})",
                          R"({"root":"/m","files":[],"root_bytes":"2f6e"})"})
    EXPECT_FALSE(parse_cache(bad)) << bad;
}

TEST(PathText, ReplacesEachBrokenSequence) {
  EXPECT_EQ(path_text("/m/caf\xc3\xa9"), "/m/caf\xc3\xa9");
  // Neither byte can start a UTF-8 sequence, so each gets a mark of its own.
  EXPECT_EQ(path_text("/m/\xff\xfe"), "/m/\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(path_text("a\xe2\x82z"), "a\xef\xbf\xbdz");                          // a cut three-byte sequence: one mark
  // After ed, a valid second byte lies between 80 and 9f, so a0 does not continue it and all three
  // bytes are marked separately. In the case above, e2 82 is a valid beginning and shares one
  // mark.
  EXPECT_EQ(path_text("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // an encoded surrogate
}

// The form in which paths and searches are compared: case folded, compatibility
// decomposed, marks dropped.
TEST(Folding, CaseAccentsAndCompatibilityForms) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Different spellings must meet in one form: the capital and the final sigma both become the
  // ordinary sigma, so either way of writing the word matches. The literal before "B" is split
  // because B is a hex digit and would otherwise be read as part of the \xff escape.
  for (const Case& c :
       {Case{"ABC xyz 09", "abc xyz 09"}, Case{"CAF\xc3\x89", "cafe"}, Case{"\xc3\x84\xc3\x96\xc3\x9c", "aou"},
        Case{"Bj\xc3\xb6rk", "bjork"}, Case{"\xc4\xb0", "i"},  // capital I with dot: the dot is a mark
        Case{"\xe2\x84\xaa", "k"},                             // Kelvin sign
        Case{"\xef\xac\x81", "fi"},                            // ligature
        Case{"\xc3\x9f", "ss"},                                // sharp s folds to two letters
        Case{"\xce\x9f\xce\x94\xce\x9f\xce\xa3", "\xce\xbf\xce\xb4\xce\xbf\xcf\x83"},  // one sigma
        Case{"\xce\xbf\xce\xb4\xce\xbf\xcf\x82", "\xce\xbf\xce\xb4\xce\xbf\xcf\x83"},
        Case{"\xd0\x96\xd0\xaf", "\xd0\xb6\xd1\x8f"},
        Case{"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},  // Deseret, outside the BMP
        Case{"a\xff" "B",
             "a\xef\xbf\xbd"
             "b"}})  // broken bytes read as U+FFFD
    EXPECT_EQ(folded(c.in), c.out) << c.in;
}

class CacheTest : public TempTree {};

TEST_F(CacheTest, FirstRunScansAndWritesTheCompactFile) {
  touch(music_ / "b.mp3");
  touch(music_ / "a" / "c.flac");
  const PathList want = {m("a/c.flac"), m("b.mp3")};
  EXPECT_EQ(load_index(music_, where_), want);
  // The expected text joins the paths in unescaped, which holds as long as the temporary folder's
  // path has no character that JSON must escape.
  EXPECT_EQ(slurp(cache_file()),
            "{\"root\":\"" + music_.string() + "\",\"files\":[\"" + m("a/c.flac") + "\",\"" + m("b.mp3") + "\"]}");
}

TEST_F(CacheTest, ValidCacheIsUsedAsStored) {
  // This file is missing from the stored list, so a scan would give a visibly different result.
  touch(music_ / "real.mp3");
  fs::create_directories(cache_file().parent_path());
  // Extra keys are fine; the stored order and stale entries are kept as they are.
  touch(cache_file(), "{\"v\":[1],\"files\":[\"/z/gone.mp3\",\"/a/x.mp3\"],\"root\":\"" + music_.string() + "\"}");
  EXPECT_EQ(load_index(music_, where_), (PathList{"/z/gone.mp3", "/a/x.mp3"}));
}

TEST_F(CacheTest, UnusableCacheIsRescannedAndOverwritten) {
  touch(music_ / "t.mp3");
  const std::string root = music_.string();
  const std::string good = R"({"root":")" + root + R"(","files":[")" + m("t.mp3") + R"("]})";
  // The first text is well-formed but belongs to another root; the others fail to parse. Both
  // kinds must lead to the same recovery.
  for (const std::string& text : {
           std::string(R"({"root":"/another/root","files":[]})"),
           R"({"root":")" + root + R"(","files":[)",
           R"({"root":")" + root + R"(","files":[]} trailing)",
           R"({"root":")" + root + R"("})",
           R"({"root":")" + root + R"(","files":[],"files":[]})",
           "{\"root\":\"" + root + "\",\"files\":[\"\xff\"]}",
           std::string(),
       }) {
    // Replaces the good file written in the previous round, so each text is tested on its own.
    touch(cache_file(), text);
    EXPECT_EQ(load_index(music_, where_), PathList{m("t.mp3")}) << text;
    EXPECT_EQ(slurp(cache_file()), good) << text;
  }
}

TEST_F(CacheTest, ExtraKeysAreDroppedByTheNextScan) {
  touch(music_ / "t.mp3");
  // The foreign root forces a scan, and the new file is built from the root and the found paths
  // alone, so nothing of the old content carries over.
  touch(cache_file(), R"({"root":"/old","files":[],"extra":true})");
  load_index(music_, where_);
  EXPECT_EQ(slurp(cache_file()), R"({"root":")" + music_.string() + R"(","files":[")" + m("t.mp3") + R"("]})");
}

TEST_F(CacheTest, MissingRootCachesAnEmptyListUntilRescanned) {
  const fs::path later = dir_ / "later";
  EXPECT_TRUE(load_index(later, where_).empty());
  EXPECT_EQ(slurp(cache_file()), R"({"root":")" + later.string() + R"(","files":[]})");
  touch(later / "new.mp3");
  EXPECT_TRUE(load_index(later, where_).empty()) << "a valid cache is reused";
  // rescan_index ignores the valid cache and also stores its result, which the plain load after it
  // confirms.
  EXPECT_EQ(rescan_index(later, where_), PathList{(later / "new.mp3").string()});
  EXPECT_EQ(load_index(later, where_), PathList{(later / "new.mp3").string()});
}

TEST_F(CacheTest, NonUtf8NamesComeBackFromTheCacheByteForByte) {
  touch(music_ / "x\xff.mp3");
  // The first call scans and writes the cache; only the second one tests the way back through the
  // stored bytes.
  EXPECT_EQ(load_index(music_, where_), PathList{m("x\xff.mp3")});
  EXPECT_EQ(load_index(music_, where_), PathList{m("x\xff.mp3")}) << "read back from the cache, still the same bytes";
}

TEST_F(CacheTest, CacheFileIsNeverReachedThroughALink) {
  touch(music_ / "t.mp3");
  const fs::path victim = dir_ / "victim.json";
  // The content is a valid cache for this very root, so only the refusal to follow the link can
  // explain a scanned result.
  const std::string planted = R"({"root":")" + music_.string() + R"(","files":["/planted.mp3"]})";
  touch(victim, planted);
  fs::create_directories(cache_file().parent_path());
  fs::create_symlink(victim, cache_file());
  EXPECT_EQ(load_index(music_, where_), PathList{m("t.mp3")}) << "the link is not read";
  EXPECT_EQ(slurp(victim), planted) << "nor written through";
  // mkfifo fails if the name exists, so whatever now stands at the cache path is removed first.
  // Opening a FIFO for reading normally blocks until a writer appears, hence the concern about
  // hanging.
  fs::remove(cache_file());
  ASSERT_EQ(::mkfifo(cache_file().c_str(), 0600), 0);
  EXPECT_EQ(load_index(music_, where_), PathList{m("t.mp3")}) << "a FIFO neither hangs nor counts";
}

TEST_F(CacheTest, SharedFallbackFolderMustBeOursAndPrivate) {
  touch(music_ / "t.mp3");
  const CacheLocation shared{dir_ / "shared", true};
  fs::create_directories(shared.base);
  const fs::path folder = shared.base / "tavrin";
  const std::string want = R"({"root":")" + music_.string() + R"(","files":[")" + m("t.mp3") + R"("]})";

  EXPECT_EQ(load_index(music_, shared), PathList{m("t.mp3")});
  struct stat st {};
  // lstat looks at the entry itself; stat would follow a link and report the directory behind it.
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(slurp(folder / "file_index.json"), want);

  // Someone else's folder, or one anyone may write to, is not used at all.
  fs::remove_all(folder);
  const fs::path planted = dir_ / "planted";
  fs::create_directories(planted);
  fs::create_directory_symlink(planted, folder);
  // A refused folder costs only the cache: the scan result is still returned, and nothing is
  // written through the link.
  EXPECT_EQ(load_index(music_, shared), PathList{m("t.mp3")});
  EXPECT_FALSE(fs::exists(planted / "file_index.json"));

  fs::remove(folder);
  fs::create_directories(folder);
  // Set explicitly after creation, because the umask would have removed some of these bits from a
  // new folder.
  fs::permissions(folder, fs::perms::all);
  touch(folder / "file_index.json", R"({"root":")" + music_.string() + R"(","files":["/planted.mp3"]})");
  EXPECT_EQ(load_index(music_, shared), PathList{m("t.mp3")});

  if (::geteuid() == 0) {
    // Private permissions are restored so that ownership is the only remaining reason to refuse.
    // The planted index is still inside and would show in the result if it were read. Giving a
    // folder to another user generally needs root, hence the condition.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    EXPECT_EQ(load_index(music_, shared), PathList{m("t.mp3")}) << "a folder owned by another user is refused";
  }
}

TEST(CacheLocationTest, EnvironmentTable) {
  passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  // Copied at once, because getpwuid returns static storage that a later lookup, including one
  // made by the code under test, may overwrite.
  const fs::path db_home = pw->pw_dir;
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    fs::path want;
  };
  // An absolute XDG_CACHE_HOME wins; a relative, empty or unset one is passed over for HOME, and
  // an empty or unset HOME for the home folder in the user database. In the last row "rel" is
  // relative and HOME is unset, so the database decides.
  const Case cases[] = {
      {"/x/cache", "/h", "/x/cache/tavrin/file_index.json"},
      {"relative/cache", "/h", "/h/.cache/tavrin/file_index.json"},
      {"", "/h", "/h/.cache/tavrin/file_index.json"},
      {std::nullopt, "/h", "/h/.cache/tavrin/file_index.json"},
      {std::nullopt, "", db_home / ".cache/tavrin/file_index.json"},
      {"rel", std::nullopt, db_home / ".cache/tavrin/file_index.json"},
  };
  for (const Case& c : cases) {
    ScopedEnv xdg("XDG_CACHE_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(cache_file_path(), c.want) << c.xdg.value_or("(unset)") << " " << c.home.value_or("(unset)");
    // Every row ends in a location belonging to one user, so none may be flagged as shared and
    // held to the stricter folder checks.
    EXPECT_FALSE(cache_location().shared);
  }
}

TEST_F(CacheTest, LoadIndexFollowsTheEnvironment) {
  // Points the default location into the temporary tree, so that load_index without an explicit
  // location does not touch the real cache of the user running the tests.
  ScopedEnv xdg("XDG_CACHE_HOME", (dir_ / "xdg").string());
  touch(music_ / "t.mp3");
  EXPECT_EQ(load_index(music_), PathList{m("t.mp3")});
  EXPECT_TRUE(fs::is_regular_file(dir_ / "xdg" / "tavrin" / "file_index.json"));
}

}  // namespace
}  // namespace tavrin
