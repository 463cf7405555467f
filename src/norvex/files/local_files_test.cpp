/*
 * Exercises the local file helpers against real temporary directories, with files, links, folders
 * and FIFOs made for each test. Most checks compare the whole error text, so a changed message or
 * a changed order of checks shows up here. Offers are built with buildOfferManifest and fed to the
 * snapshot tests through a fixture that redirects the temporary directory. The last tests cover
 * the POSIX wrappers below these helpers, one of them in a child process whose rename call is made
 * to fail.
 */
#include "norvex/files/local_files.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "norvex/base/clock.h"
#include "norvex/base/oserror.h"
#include "norvex/base/path.h"
#include "norvex/base/text.h"
#include "norvex/files/content_type.h"
#include "norvex/files/files_test_util.h"
#include "norvex/files/local_files_internal.h"

namespace norvex::files {
namespace {

using testing::exists;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// The SHA-256 of zero bytes, which the manifest of an empty file must carry.
constexpr std::string_view kEmptySHA256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Lists leftovers by name prefix. The prefix repeats kSnapshotPrefix, which is private to
// local_files.cpp; if the two drifted apart, the checks for an empty list would pass without
// proving anything.
std::vector<std::string> snapshotsIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("norvex-transfer-snapshot-")) {
      out.push_back(e.path().string());
    }
  }
  return out;
}

// Points the system temporary directory at dir for the snapshots made in one test.
class ScopedTmpDir {
 public:
  // The environment belongs to the whole process, so the old value is kept for the destructor.
  // old_ stays empty when TMPDIR was not set, and the variable is then removed again instead of
  // being set to an empty string.
  explicit ScopedTmpDir(const std::string& dir) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~ScopedTmpDir() {
    if (old_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", old_.c_str(), 1);
    }
  }

 private:
  std::string old_;
};

// Sits on the edges of the chunk arithmetic: 0 bytes still make one chunk, 65536 fill one exactly,
// and one byte more needs a second.
TEST(OfferManifest, SizesChunksAndDigest) {
  TempDir dir;
  ManualClock clock;
  struct Case {
    const char* name;
    size_t size;
    int64_t chunks;
  } cases[] = {{"empty", 0, 1}, {"one chunk", 65536, 1}, {"one byte more", 65537, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / (std::string(c.name) + ".bin");
    writeFile(path, std::string(c.size, 'x'));
    // The blanks around the path show that it is trimmed; the path that comes back must be without
    // them.
    auto got = buildOfferManifest(kCtx, "  " + path + " ", clock);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->first, path);
    const FileOfferMessage& m = got->second;
    EXPECT_EQ(m.Version, 1);
    EXPECT_EQ(m.Kind, "file_manifest");
    EXPECT_EQ(m.TransferID.size(), 32u);
    EXPECT_EQ(m.FileName, std::string(c.name) + ".bin");
    EXPECT_EQ(m.FileSize, static_cast<int64_t>(c.size));
    EXPECT_EQ(m.ChunkSize, 65536);
    EXPECT_EQ(m.ChunkCount, c.chunks);
    // Holds only while the manual clock stands still between the manifest's reading and this one.
    EXPECT_EQ(m.CreatedAtUnix, clock.Now().Unix());
    if (c.size == 0) {
      EXPECT_EQ(m.SHA256Hex, kEmptySHA256);
    }
  }
  // A name without an extension, so the content type asserted below comes from sniffing the three
  // letters.
  writeFile(dir / "abc", "abc");
  auto abc = buildOfferManifest(kCtx, dir / "abc", clock);
  ASSERT_TRUE(abc);
  EXPECT_EQ(abc->second.SHA256Hex,
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(abc->second.ContentType, "text/plain; charset=utf-8");
}

// Blank, folder, missing and FIFO paths fail before the file is opened. That matters for the FIFO:
// with no writer, opening it for reading could block the test.
TEST(OfferManifest, Refusals) {
  TempDir dir;
  ManualClock clock;
  EXPECT_EQ(errorText(buildOfferManifest(kCtx, " \t", clock)), "file path is required");
  EXPECT_EQ(errorText(buildOfferManifest(kCtx, dir.str(), clock)),
            Sprintf("path %s is not a regular file", dir.str()));
  auto missing = buildOfferManifest(kCtx, dir / "missing", clock);
  EXPECT_EQ(errorText(missing),
            Sprintf("stat file: stat %s: no such file or directory", dir / "missing"));
  // The message gains a prefix, yet the cause must stay reachable through the wrapping for callers
  // that test for ErrNotExist.
  EXPECT_TRUE(IsError(missing.error(), ErrNotExist));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(errorText(buildOfferManifest(kCtx, dir / "fifo", clock)),
            Sprintf("path %s is not a regular file", dir / "fifo"));
}

// A known extension wins over the content, in either case of letters: "Report.PDF" holds plain
// words and is still a PDF. No extension, or one the table lacks, leaves the decision to the
// bytes.
TEST(OfferManifest, ContentTypeByExtensionThenSniffed) {
  TempDir dir;
  ManualClock clock;
  struct Case {
    const char* name;
    std::string data;
    const char* want;
  } cases[] = {
      {"Report.PDF", "not really a pdf", "application/pdf"},
      {"photo.JPG", "text", "image/jpeg"},
      {"noext", "\x89PNG\r\n\x1a\n rest", "image/png"},
      {"page", "  <html><body>", "text/html; charset=utf-8"},
      {"blob", std::string("\x00\x01\x02", 3), "application/octet-stream"},
      {"notes", "plain words", "text/plain; charset=utf-8"},
      {"archive.unknownext", "PK\x03\x04zzzz", "application/zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir / c.name, c.data);
    auto got = buildOfferManifest(kCtx, dir / c.name, clock);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->second.ContentType, c.want);
  }
}

// Feeds the sniffer directly, without a file or an extension. Empty data counts as text, and the
// pair "<a href>" and "<ab" shows that a tag's letters alone do not make HTML. RIFF data is told
// apart by the word at byte 8, WEBP or WAVE.
TEST(ContentType, SniffTable) {
  struct Case {
    // Data holding NUL bytes is built with an explicit length, as a C string would end at the
    // first one. The video literal is split after \x18 because the f of "ftyp" is a hex digit and
    // would otherwise join the escape.
    std::string data;
    const char* want;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {" \n<?xml version", "text/xml; charset=utf-8"},
      {"<!DOCTYPE html>", "text/html; charset=utf-8"},
      {"<a href>", "text/html; charset=utf-8"},
      {"<ab", "text/plain; charset=utf-8"},
      {"GIF89a...", "image/gif"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), "image/webp"},
      {std::string("RIFF\x10\x00\x00\x00WAVEfmt ", 16), "audio/wave"},
      {"ID3\x03", "audio/mpeg"},
      {std::string("OggS\x00", 5), "application/ogg"},
      {std::string("\x1F\x8B\x08\x00", 4), "application/x-gzip"},
      {std::string("\x00\x00\x00\x18"
                   "ftypmp42\x00\x00\x00\x00mp41isom",
                   24),
       "video/mp4"},
      {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
      {std::string("\xFE\xFF\x00t", 4), "text/plain; charset=utf-16be"},
      {std::string("\x00\x61\x73\x6D\x01", 5), "application/wasm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(SniffContentType(AsBytes(c.data)), c.want);
  }
  // Only the first 512 bytes count: a binary byte beyond them does not make text binary.
  std::string text(512, 'a');
  text.push_back('\x01');
  EXPECT_EQ(SniffContentType(AsBytes(text)), "text/plain; charset=utf-8");
  // Lookup ignores case, and an unknown or empty extension gives an empty string, not a default
  // type.
  EXPECT_EQ(TypeByExtension(".Md"), "text/markdown; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".nope"), "");
  EXPECT_EQ(TypeByExtension(""), "");
}

// Breaks the fields from the last check to the first. When the digest is blanked, for example, the
// chunk count is already 0 and the chunk size -1, yet the digest must be the one reported because
// it is checked earlier.
TEST(OfferManifest, ValidateChecksInOrder) {
  FileOfferMessage good{.Version = 1,
                        .Kind = "file_manifest",
                        .TransferID = "t",
                        .FileName = "f",
                        .FileSize = 0,
                        .ContentType = "c",
                        .SHA256Hex = "d",
                        .ChunkSize = 1,
                        .ChunkCount = 1,
                        .CreatedAtUnix = 0};
  // The unbroken manifest must pass first, or the steps could fail for a reason of their own. Its
  // file size of 0 also shows that empty files are valid.
  EXPECT_TRUE(validateManifest(good));
  // Each case breaks one more field than the one before, so the order of the checks shows.
  struct Step {
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*breakIt)(FileOfferMessage&);
    const char* want;
  } steps[] = {
      {[](FileOfferMessage& m) { m.ChunkCount = 0; }, "file offer chunk count must be positive"},
      {[](FileOfferMessage& m) { m.ChunkSize = -1; }, "file offer chunk size must be positive"},
      {[](FileOfferMessage& m) { m.SHA256Hex = " "; }, "file offer sha256 is required"},
      {[](FileOfferMessage& m) { m.ContentType = "\t"; }, "file offer content type is required"},
      {[](FileOfferMessage& m) { m.FileSize = -1; }, "file offer size must be non-negative"},
      {[](FileOfferMessage& m) { m.FileName = ""; }, "file offer file name is required"},
      {[](FileOfferMessage& m) { m.TransferID = "  "; }, "file offer transfer id is required"},
      {[](FileOfferMessage& m) { m.Kind = "other"; }, "unsupported file offer kind \"other\""},
      {[](FileOfferMessage& m) { m.Version = 2; }, "unsupported file offer version 2"},
  };
  // One copy is damaged further at each step and never reset, so the steps depend on their order
  // in the table.
  FileOfferMessage m = good;
  for (const auto& s : steps) {
    s.breakIt(m);
    EXPECT_EQ(errorText(validateManifest(m)), s.want);
  }
}

// The inputs with an empty result are those with no usable last element, plus a name holding a
// NUL, which is refused whole and not shortened. Its length of 7 is given so that the bytes after
// the NUL are part of the input.
TEST(DownloadNames, Sanitize) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", ""},
      {".", ""},
      {"..", ""},
      {"/", ""},
      {"  ", ""},
      {"../../x.txt", "x.txt"},
      {" report.pdf ", "report.pdf"},
      {"dir/", "dir"},
      {std::string("a\0b.txt", 7), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitizeFileName(c.in), c.want);
  }
}

// Names a hostile sender could offer: control characters become "_", a name too long for the
// file system keeps its extension, and what the shell alone would misread stays as it is.
TEST(DownloadNames, HostileNames) {
  // With ".pdf" this makes 304 bytes, well past the limit of 245, so 241 letters and the extension
  // remain.
  const std::string longStem(300, 'a');
  // 150 characters of two bytes each, 300 bytes in all. The limit less ".txt" is 241, an odd
  // number that falls inside a character, so the expected stem is 240 bytes or 120 whole
  // characters.
  const std::string accents = [] {
    std::string s;
    for (int i = 0; i < 150; ++i) s += "\u00e9";
    return s;
  }();
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a newline", "two\nlines.txt", "two_lines.txt"},
      {"a carriage return and a tab", "a\rb\tc.txt", "a_b_c.txt"},
      {"an escape sequence", "\x1b[31mred.txt", "_[31mred.txt"},
      {"delete", "x\x7fy", "x_y"},
      {"a leading dash", "-rf", "-rf"},
      {"two dots", "..", ""},
      {"too long", longStem + ".pdf", std::string(kMaxDownloadNameBytes - 4, 'a') + ".pdf"},
      {"too long in two-byte characters", accents + ".txt",
       accents.substr(0, (kMaxDownloadNameBytes - 4) / 2 * 2) + ".txt"},
      {"an extension too long to keep", "a." + longStem,
       ("a." + longStem).substr(0, kMaxDownloadNameBytes)},
      {"as long as may be", std::string(kMaxDownloadNameBytes, 'b'),
       std::string(kMaxDownloadNameBytes, 'b')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = sanitizeFileName(c.in);
    EXPECT_EQ(got, c.want);
    // The longest result is 245 bytes, and 245 + 5 for ".part" + 5 for "-9999" is exactly 255.
    EXPECT_LE(got.size() + kPartSuffix.size() + 5, 255u);
  }
  // The name reaches the downloads folder as it was made safe.
  TempDir dir;
  auto path = ResolveDownloadPath(dir.str(), "", "two\nlines.txt");
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(FilepathBase(*path), "two_lines.txt");
}

// Files, folders, dangling links and partial files each take a name. The entries are added step by
// step, so every expected number depends on those made before it.
TEST(DownloadNames, UniqueCountsPartialFilesAndAnyKindOfEntry) {
  TempDir dir;
  writeFile(dir / "a.txt", "");
  writeFile(dir / "a-1.txt", "");
  std::filesystem::create_directory(dir / "a-2.txt");
  // The plain name and number 1 are files and number 2 is a folder, so 3 is the first free one.
  EXPECT_EQ(*uniqueDownloadPath(dir.str(), "a.txt"), dir / "a-3.txt");
  // A download in progress holds its name through its partial file.
  writeFile(dir / "a-3.txt.part", "");
  ASSERT_EQ(::symlink("/nonexistent", (dir / "a-4.txt").c_str()), 0);
  // Number 3 is now held by its partial file alone and 4 by a link that leads nowhere, which a
  // check that followed links would have called free.
  EXPECT_EQ(*uniqueDownloadPath(dir.str(), "a.txt"), dir / "a-5.txt");
  writeFile(dir / "b.bin.part", "");
  // No b.bin exists, only its partial, and that is enough to move on to number 1.
  EXPECT_EQ(*uniqueDownloadPath(dir.str(), "b.bin"), dir / "b-1.bin");
  writeFile(dir / "archive.tar.gz", "");
  // The number goes before the last suffix only. In the next case the whole name is the extension,
  // so the number comes first.
  EXPECT_EQ(*uniqueDownloadPath(dir.str(), "archive.tar.gz"), dir / "archive.tar-1.gz");
  writeFile(dir / ".profile", "");
  EXPECT_EQ(*uniqueDownloadPath(dir.str(), ".profile"), dir / "-1.profile");
  EXPECT_EQ(*uniqueDownloadPath(dir.str(), "fresh"), dir / "fresh");
}

// Together with the plain name, the loop fills all 10000 candidates, so the bound has to follow
// kUniqueCandidates. One name fewer and the call would succeed.
TEST(DownloadNames, AllCandidatesTaken) {
  TempDir dir;
  writeFile(dir / "x", "");
  for (int i = 1; i < 10000; ++i) writeFile(dir / Sprintf("x-%d", i), "");
  EXPECT_EQ(errorText(uniqueDownloadPath(dir.str(), "x")),
            "unable to allocate unique download path for x");
}

// Each kind of entry that can stand where a folder is expected is tried, once as the last element
// and, for the link, also higher up.
TEST(SafeDirectories, ChainOfLinksFifosAndFiles) {
  TempDir dir;
  std::filesystem::create_directory(dir / "real");
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
  writeFile(dir / "file", "");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  EXPECT_TRUE(ensureSafeDirectoryPath(dir / "real", false));
  EXPECT_EQ(errorText(ensureSafeDirectoryPath(" ", true)), "directory path is required");
  EXPECT_EQ(errorText(ensureSafeDirectoryPath(dir / "link", false)),
            Sprintf("directory %s must not be a symlink", dir / "link"));
  // A link higher up is found before anything below it is made.
  EXPECT_EQ(errorText(ensureSafeDirectoryPath(dir / "link/a/b", true)),
            Sprintf("directory %s must not be a symlink", dir / "link"));
  // The link points at "real", so a folder made through it would have appeared there.
  EXPECT_FALSE(exists(dir / "real/a"));
  EXPECT_EQ(errorText(ensureSafeDirectoryPath(dir / "file", true)),
            Sprintf("path %s is not a directory", dir / "file"));
  EXPECT_EQ(errorText(ensureSafeDirectoryPath(dir / "fifo", true)),
            Sprintf("path %s is not a directory", dir / "fifo"));
  // The message names "new", the highest missing folder, because the check runs from the top down.
  EXPECT_EQ(errorText(ensureSafeDirectoryPath(dir / "new/sub", false)),
            Sprintf("directory %s does not exist", dir / "new"));
  // The trailing slash is cleaned away, and both missing levels are made in one call.
  ASSERT_TRUE(ensureSafeDirectoryPath(dir / "new/sub/", true));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "new/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A NUL byte never reaches the file system.
  EXPECT_EQ(errorText(ensureSafeDirectoryPath(dir.str() + std::string("/a\0b", 4), true)),
            Sprintf("stat directory %s: lstat %s: invalid argument",
                    dir.str() + std::string("/a\0b", 4), dir.str() + std::string("/a\0b", 4)));
}

// The cases share one directory tree. Resolving may create folders in it but never the file, so a
// case cannot take the name that a later one expects to be free.
TEST(DownloadPath, RequestedPaths) {
  TempDir dir;
  std::filesystem::create_directory(dir / "inbox");
  writeFile(dir / "inbox/taken.txt", "old");
  ASSERT_EQ(::symlink((dir / "inbox").c_str(), (dir / "linkdir").c_str()), 0);
  ASSERT_EQ(::symlink("/nonexistent", (dir / "inbox/dangling").c_str()), 0);
  struct Case {
    const char* name;
    std::string requested;
    std::string offered;
    std::string want;
    // Empty means that the call must succeed and want is compared; otherwise only the error text
    // is.
    std::string wantErr;
  } cases[] = {
      {"new file", dir / "inbox/new.txt", "x", dir / "inbox/new.txt", ""},
      {"new file in new folders", dir / "inbox/a/b/c.txt", "x", dir / "inbox/a/b/c.txt", ""},
      {"existing folder takes the sanitised name", dir / "inbox", "../up/offered.txt",
       dir / "inbox/offered.txt", ""},
      {"existing folder, no name", dir / "inbox", "..", dir / "inbox/download.bin", ""},
      {"existing folder, name in use", dir / "inbox", "taken.txt", "",
       Sprintf("download destination %s already exists", dir / "inbox/taken.txt")},
      {"existing file", dir / "inbox/taken.txt", "x", "",
       Sprintf("download destination %s already exists", dir / "inbox/taken.txt")},
      {"link as the path", dir / "linkdir", "x", "",
       Sprintf("download path %s must not be a symlink", dir / "linkdir")},
      {"dangling link as the path", dir / "inbox/dangling", "x", "",
       Sprintf("download path %s must not be a symlink", dir / "inbox/dangling")},
      {"link in the chain", dir / "linkdir/sub/f.txt", "x", "",
       Sprintf("directory %s must not be a symlink", dir / "linkdir")},
      {"unclean path", dir.str() + "//inbox/./z/../n.txt ", "x", dir / "inbox/n.txt", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ResolveDownloadPath(dir.str(), c.requested, c.offered);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_EQ(errorText(got), c.wantErr);
    }
  }
  // The refused cases must leave the existing file's content alone.
  EXPECT_EQ(readFile(dir / "inbox/taken.txt"), "old");
}

// Without a requested path the file goes to the downloads folder, made on first use with mode
// 0700, and a name in use is numbered instead of refused.
TEST(DownloadPath, DefaultFolder) {
  TempDir dir;
  EXPECT_EQ(errorText(ResolveDownloadPath("  ", "", "a.txt")), "download directory is required");
  EXPECT_EQ(*ResolveDownloadPath(dir.str(), "", "a.txt"), dir / "downloads/a.txt");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "downloads").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  writeFile(dir / "downloads/a.txt", "");
  EXPECT_EQ(*ResolveDownloadPath(dir.str(), "", "a.txt"), dir / "downloads/a-1.txt");
  // An offered name that sanitizes to nothing, such as "/" or one with a NUL, gets the default
  // name.
  EXPECT_EQ(*ResolveDownloadPath(dir.str(), "", "/"), dir / "downloads/download.bin");
  EXPECT_EQ(*ResolveDownloadPath(dir.str(), "", std::string("x\0y", 3)),
            dir / "downloads/download.bin");

  // Resolving reserves nothing: the same transfer resolved twice gets one name. Once its
  // download has begun, a second file of that name gets another.
  EXPECT_EQ(*ResolveDownloadPath(dir.str(), "", "b.txt"), dir / "downloads/b.txt");
  EXPECT_EQ(*ResolveDownloadPath(dir.str(), "", "b.txt"), dir / "downloads/b.txt");
  // The returned handle is dropped at once; the ".part" file left on disk is what makes the next
  // call choose b-1.txt.
  ASSERT_TRUE(OpenDownloadTempFile(dir / "downloads/b.txt", 0));
  EXPECT_EQ(*ResolveDownloadPath(dir.str(), "", "b.txt"), dir / "downloads/b-1.txt");

  // A separate root, where "downloads" itself is a link. It leads to a real folder, so only the
  // refusal to follow links can stop it.
  TempDir other;
  std::filesystem::create_directory(other / "target");
  ASSERT_EQ(::symlink((other / "target").c_str(), (other / "downloads").c_str()), 0);
  EXPECT_EQ(errorText(ResolveDownloadPath(other.str(), "", "a.txt")),
            Sprintf("directory %s must not be a symlink", other / "downloads"));
}

// Walks one transfer through the stored-path rules: a free path is used, an existing file is
// accepted only with the status downloaded, and even then a folder or a link is not.
TEST(DownloadDestination, StoredPathIsReusedOnlyWhenFreeOrDownloaded) {
  TempDir dir;
  Transfer t;
  t.FileName = "f.txt";
  t.Status = std::string(kStatusDownloading);
  t.LocalPath = dir / "keep/f.txt";
  // Resolving also makes the missing "keep" folder, where the following steps place their entries.
  EXPECT_EQ(*ResolveDownloadDestination(dir.str(), "", t), dir / "keep/f.txt");
  writeFile(dir / "keep/f.txt", "done");
  EXPECT_EQ(errorText(ResolveDownloadDestination(dir.str(), "", t)),
            Sprintf("download destination %s already exists", dir / "keep/f.txt"));
  t.Status = std::string(kStatusDownloaded);
  EXPECT_EQ(*ResolveDownloadDestination(dir.str(), "", t), dir / "keep/f.txt");
  // The status stays downloaded from here on, so the refusals below are due to the kind of entry
  // alone.
  std::filesystem::create_directory(dir / "keep/d");
  t.LocalPath = dir / "keep/d";
  EXPECT_EQ(errorText(ResolveDownloadDestination(dir.str(), "", t)),
            Sprintf("download destination %s is not a regular file", dir / "keep/d"));
  // The link leads to a regular file beside it, which would be accepted if links were followed.
  ASSERT_EQ(::symlink("f.txt", (dir / "keep/l").c_str()), 0);
  t.LocalPath = dir / "keep/l";
  EXPECT_EQ(errorText(ResolveDownloadDestination(dir.str(), "", t)),
            Sprintf("download destination %s must not be a symlink", dir / "keep/l"));
  // A requested path wins over the stored one; without either, the downloads folder.
  EXPECT_EQ(*ResolveDownloadDestination(dir.str(), dir / "keep/other.txt", t),
            dir / "keep/other.txt");
  t.LocalPath = " ";
  EXPECT_EQ(*ResolveDownloadDestination(dir.str(), "", t), dir / "downloads/f.txt");
}

// Follows one partial file through its life: refused while missing, created, written, closed,
// resumed at its exact size and finally replaced.
TEST(DownloadTempFile, FreshAndResumed) {
  TempDir dir;
  const std::string dest = dir / "in/file.bin";
  EXPECT_EQ(errorText(OpenDownloadTempFile(" ", 0)), "download destination is required");
  // A resume needs an existing partial; it must not quietly start over with an empty file.
  EXPECT_EQ(errorText(OpenDownloadTempFile(dest, 5)),
            Sprintf("stat download temp file: lstat %s.part: no such file or directory", dest));

  auto fresh = OpenDownloadTempFile(dest, 0);
  ASSERT_TRUE(fresh) << fresh.error().Text();
  EXPECT_EQ(fresh->second, dest + ".part");
  // 999 bytes, so that an offset of 1000 is off by one and 999 fits exactly.
  ASSERT_TRUE(fresh->first.Write(AsBytes(std::string(999, 'p'))));
  ASSERT_TRUE(fresh->first.Close());
  struct stat st {};
  ASSERT_EQ(::stat((dest + ".part").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The refusal must leave the partial untouched, since the very next call resumes from it.
  EXPECT_EQ(errorText(OpenDownloadTempFile(dest, 1000)),
            Sprintf("download temp file %s.part size changed from 1000 to 999", dest));
  auto resumed = OpenDownloadTempFile(dest, 999);
  ASSERT_TRUE(resumed) << resumed.error().Text();
  uint8_t first = 0;
  ASSERT_EQ(*resumed->first.Read(std::span(&first, 1)), 1u);  // positioned at the start
  EXPECT_EQ(first, 'p');

  // A fresh start replaces a stale partial with an empty one.
  auto again = OpenDownloadTempFile(dest, 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->first.Stat()->Size, 0);
}

// Runs each kind of entry through both branches, the fresh start with offset 0 and the resume with
// offset 5, which must refuse with the same texts.
TEST(DownloadTempFile, RefusesLinksAndOtherEntries) {
  TempDir dir;
  // Five bytes, the same as the resume offset. If the link were followed, the size check would
  // pass, so the refusal has to come from the link check.
  writeFile(dir / "target", "12345");
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "l.part").c_str()), 0);
  std::filesystem::create_directory(dir / "d.part");
  ASSERT_EQ(::mkfifo((dir / "p.part").c_str(), 0600), 0);
  for (int64_t offset : {0, 5}) {
    SCOPED_TRACE(offset);
    EXPECT_EQ(errorText(OpenDownloadTempFile(dir / "l", offset)),
              Sprintf("download temp path %s must not be a symlink", dir / "l.part"));
    EXPECT_EQ(errorText(OpenDownloadTempFile(dir / "d", offset)),
              Sprintf("download temp path %s is not a regular file", dir / "d.part"));
    EXPECT_EQ(errorText(OpenDownloadTempFile(dir / "p", offset)),
              Sprintf("download temp path %s is not a regular file", dir / "p.part"));
  }
  // The fresh start removes stale partials, so this proves that it removed neither the link nor
  // what the link points to.
  EXPECT_EQ(readFile(dir / "target"), "12345");
  EXPECT_TRUE(exists(dir / "l.part"));
  // A link in the parent chain is refused before anything is made.
  ASSERT_EQ(::symlink(dir.str().c_str(), (dir / "up").c_str()), 0);
  EXPECT_EQ(errorText(OpenDownloadTempFile(dir / "up/x", 0)),
            Sprintf("directory %s must not be a symlink", dir / "up"));
  // "up" leads back to the test directory, so a partial made through it would have shown up here.
  EXPECT_FALSE(exists(dir / "x.part"));
}

// Plays the offering side: offered builds a real manifest and copies into a Transfer the four
// fields that OpenValidatedOfferSnapshot reads. The redirected temporary directory starts out
// without snapshots, so one found there was made by the running test.
class Snapshot : public ::testing::Test {
 protected:
  Transfer offered(const std::string& path) {
    ManualClock clock;
    auto m = buildOfferManifest(kCtx, path, clock);
    EXPECT_TRUE(m) << m.error().Text();
    Transfer t;
    t.TransferID = m->second.TransferID;
    t.LocalPath = m->first;
    t.FileSize = m->second.FileSize;
    t.SHA256Hex = m->second.SHA256Hex;
    return t;
  }

  TempDir dir;
  TempDir tmp;
  // Must be declared after tmp, whose path it needs. Members are destroyed in reverse order, so
  // TMPDIR is restored before tmp goes.
  ScopedTmpDir scoped{tmp.str()};
};

// Covers the successful path: name, content, position at the start, mode and removal.
TEST_F(Snapshot, CopiesTheOfferedFileAndCleansUp) {
  writeFile(dir / "src.txt", "hello snapshot");
  Transfer t = offered(dir / "src.txt");
  t.SHA256Hex = ToUpper(t.SHA256Hex);  // the digest compares without regard to case
  auto snap = OpenValidatedOfferSnapshot(kCtx, t);
  ASSERT_TRUE(snap) << snap.error().Text();
  EXPECT_TRUE(snap->path().starts_with(tmp / "norvex-transfer-snapshot-"));
  std::string got(64, '\0');
  // The buffer of 64 bytes is larger than the 14 bytes of content, so one read is expected to
  // return all of it.
  auto n = snap->file().Read(std::span(reinterpret_cast<uint8_t*>(got.data()), got.size()));
  ASSERT_TRUE(n);
  EXPECT_EQ(got.substr(0, *n), "hello snapshot");
  struct stat st {};
  ASSERT_EQ(::stat(snap->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The user's file changing later does not reach the snapshot.
  writeFile(dir / "src.txt", "changed");
  // The first read left the position at byte 14, the end of the copy, so zero bytes are expected
  // here.
  n = snap->file().Read(std::span(reinterpret_cast<uint8_t*>(got.data()), got.size()));
  EXPECT_EQ(*n, 0u);
  snap->Cleanup();
  // The second call has nothing left to close or remove and must do no harm.
  snap->Cleanup();
  EXPECT_TRUE(snapshotsIn(tmp.str()).empty());
}

// Each refusal is checked twice, by its text and by the absence of a leftover snapshot. The digest
// case matters most here, because by then the whole copy has been written.
TEST_F(Snapshot, RefusalsLeaveNoTemporaryFile) {
  writeFile(dir / "src.txt", "0123456789");
  const Transfer t = offered(dir / "src.txt");
  ASSERT_EQ(::symlink((dir / "src.txt").c_str(), (dir / "link.txt").c_str()), 0);
  // A link is offered as its target, but never served.
  Transfer viaLink = offered(dir / "link.txt");
  EXPECT_EQ(viaLink.SHA256Hex, t.SHA256Hex);
  // The offer keeps the link's own path while its digest is that of the target, and that path is
  // what the snapshot later refuses.
  EXPECT_EQ(viaLink.LocalPath, dir / "link.txt");

  struct Case {
    const char* name;
    Transfer transfer;
    std::string content;  // written to src.txt first
    std::string want;
  };
  Transfer noPath = t;
  noPath.LocalPath = " ";
  // The blanks show that the id is trimmed for the message.
  noPath.TransferID = " abc ";
  Transfer dirPath = t;
  dirPath.LocalPath = dir.str();
  Transfer missing = t;
  missing.LocalPath = dir / "gone";
  Case cases[] = {
      {"no path", noPath, "0123456789", "outbound transfer abc does not have a local source path"},
      {"link", viaLink, "0123456789",
       Sprintf("transfer source %s must not be a symlink", dir / "link.txt")},
      {"directory", dirPath, "0123456789",
       Sprintf("transfer source %s is not a regular file", dir.str())},
      {"missing", missing, "0123456789",
       Sprintf("stat transfer source: lstat %s: no such file or directory", dir / "gone")},
      {"grew", t, "0123456789A", "transfer source size changed from 10 to 11"},
      {"shrank", t, "012", "transfer source size changed from 10 to 3"},
      {"content changed", t, "9876543210",
       "transfer source digest no longer matches offered manifest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewritten for every case, after the offers were made. "9876543210" has the same ten bytes in
    // length as the original, so it passes both size checks and only the digest can tell.
    writeFile(dir / "src.txt", c.content);
    EXPECT_EQ(errorText(OpenValidatedOfferSnapshot(kCtx, c.transfer)), c.want);
    EXPECT_TRUE(snapshotsIn(tmp.str()).empty());
  }
  // An offered digest left empty skips the digest check.
  Transfer noDigest = t;
  // src.txt still holds the content of the last case, which does not match the offer, so success
  // here shows that the digest was not compared.
  noDigest.SHA256Hex = "";
  EXPECT_TRUE(OpenValidatedOfferSnapshot(kCtx, noDigest));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  Transfer fifo = t;
  fifo.LocalPath = dir / "fifo";
  EXPECT_EQ(errorText(OpenValidatedOfferSnapshot(kCtx, fifo)),
            Sprintf("transfer source %s is not a regular file", dir / "fifo"));
}

// System calls take C strings, which end at the first NUL: without the refusal these calls would
// act on "/tmp/a" instead. The length of 8 keeps the NUL and the letter after it in the string.
TEST(PosixFile, NulBytesAreRefused) {
  const std::string bad("/tmp/a\0b", 8);
  auto st = Lstat(bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), Sprintf("lstat %s: invalid argument", bad));
  EXPECT_EQ(errorText(OpenNoFollow(bad, O_RDONLY, 0)), Sprintf("open %s: invalid argument", bad));
  EXPECT_EQ(errorText(Mkdir(bad, 0700)), Sprintf("mkdir %s: invalid argument", bad));
  EXPECT_EQ(errorText(Remove(bad)), Sprintf("remove %s: invalid argument", bad));
}

// Makes every renameat2 of this process fail with errnum before the kernel sees it, as a file
// system without RENAME_NOREPLACE answers; the test's forked child installs it.
bool failRenameat2(int errnum) {
  // Loads the number of the system call and compares it with renameat2. A match goes on to the
  // next statement, which returns the chosen errno; a mismatch skips that one and lets the call
  // through.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K,
               SECCOMP_RET_ERRNO | (static_cast<uint32_t>(errnum) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{.len = static_cast<unsigned short>(std::size(filter)), .filter = filter};
  // An unprivileged process may install a filter only after giving up new privileges, so the order
  // matters. Neither setting can be undone, which is why this must run in a child process.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// Where the kernel cannot rename without replacing, a hard link claims the free name and the
// old one goes; a taken name is refused with both files as they were. Any other failure of the
// rename is the answer, without the fallback.
TEST(PosixFile, RenameNoReplaceFallsBackToALinkOnlyWhereTheKernelCannotRefuseAReplace) {
  TempDir dir;
  struct Case {
    // The errno that the filter gives back for renameat2. EINVAL and ENOTSUP must lead to the link
    // fallback, EPERM must not.
    int renameErr;
    bool targetTaken;
    std::string want;  // the error's text, empty for a rename that went through
  };
  const std::string from = dir.str() + "/part", to = dir.str() + "/file";
  const Case cases[] = {
      // A kernel without renameat2 at all comes here as EINVAL too: glibc answers so for it.
      {EINVAL, false, ""},
      {ENOTSUP, false, ""},
      {EINVAL, true, Sprintf("rename %s %s: file exists", from, to)},
      {EPERM, false, Sprintf("rename %s %s: operation not permitted", from, to)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Sprintf("errno %d, target taken %t", c.renameErr, c.targetTaken));
    // Clears the new name left by the case before, as the cases share both paths.
    std::filesystem::remove(to);
    writeFile(from, "new");
    if (c.targetTaken) writeFile(to, "old");
    // The statement runs in a child, whose failed assertions would not reach this process. It
    // therefore collects its findings as text on stderr and reports through its exit code: 0 for
    // success, 1 for a wrong outcome, 2 when the filter could not be installed.
    EXPECT_EXIT(
        {
          if (!failRenameat2(c.renameErr)) {
            std::cerr << "seccomp filter refused: " << ErrnoText(errno);
            std::_Exit(2);
          }
          auto renamed = RenameNoReplace(from, to);
          std::string problems;
          const std::string got = renamed ? "" : renamed.error().Text();
          if (got != c.want) problems += "error \"" + got + "\"; ";
          const bool moved = c.want.empty();
          if (exists(from) == moved) problems += "the old name is wrong; ";
          const std::string held = exists(to) ? readFile(to) : "";
          if (held != (moved ? "new" : c.targetTaken ? "old" : "")) {
            // After a rename that went through, the new name must hold "new". After a refused one
            // it must still hold "old" if it was taken, and must not exist if it was free.
            problems += "the new name holds \"" + held + "\"; ";
          }
          std::cerr << problems;
          std::_Exit(problems.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // After a refused rename the old name is still there. After a successful one there is nothing
    // to remove, which std::filesystem::remove does not treat as an error.
    std::filesystem::remove(from);
  }
}

}  // namespace
}  // namespace norvex::files
