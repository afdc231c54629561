/*
 * Checks which "file:" URLs turn into local paths, first one at a time and then as lines of a
 * dragged list. The single-URL table pairs each input with its decoded path or with nullptr for a
 * refusal, and one loop handles both outcomes. The list test relies on the same conversion and
 * adds what belongs to the list alone: line endings, comments, blank lines, order and repeats.
 */
#include "core/url/file_url.h"

#include <gtest/gtest.h>

namespace lorvex::url {
namespace {

struct FileUrlCase {
  const char* name;
  const char* url;
  const char* path;  // nullptr: no local path
};

TEST(LocalPathFromFileUrl, DecodesLocalFileUrlsAndRefusesTheRest) {
  // Several rows come in pairs that differ in one detail. An encoded "#" or "?" is part of a file
  // name and is accepted, while a bare one starts a fragment or query and is refused. "%C3%A9"
  // decodes to é, but "%E9" alone is not UTF-8.
  const FileUrlCase cases[] = {
      {"plain", "file:///home/ann/notes.md", "/home/ann/notes.md"},
      {"space", "file:///home/ann/My%20Notes/plan%20B.md", "/home/ann/My Notes/plan B.md"},
      {"localhost host", "file://localhost/tmp/a.pdf", "/tmp/a.pdf"},
      {"upper-case scheme and host", "FILE://LOCALHOST/tmp/a.pdf", "/tmp/a.pdf"},
      {"percent-encoded UTF-8", "file:///data/caf%C3%A9/r%C3%A9sum%C3%A9.pdf",
       "/data/café/résumé.pdf"},
      {"Chinese names", "file:///home/%E5%BC%A0%E4%B8%89/%E6%8A%A5%E5%91%8A.docx",
       "/home/张三/报告.docx"},
      {"raw UTF-8 as some programs send it", "file:///home/张三/笔记.md", "/home/张三/笔记.md"},
      {"lower-case escapes", "file:///a/%e6%96%87.txt", "/a/文.txt"},
      {"encoded hash and question mark", "file:///a/%23tag%3F.md", "/a/#tag?.md"},
      {"encoded percent", "file:///a/100%25.md", "/a/100%.md"},
      {"folder with trailing slash", "file:///home/ann/Documents/", "/home/ann/Documents"},
      {"root", "file:///", "/"},
      {"dot segments resolved", "file:///home/ann/../bob/./x.md", "/home/bob/x.md"},
      {"encoded dot segments resolved", "file:///home/ann/%2e%2e/bob/x.md", "/home/bob/x.md"},
      {"surrounding blanks", "  file:///tmp/a.md\r", "/tmp/a.md"},
      {"one slash", "file:/tmp/a.md", "/tmp/a.md"},
      // Refused.
      {"remote host", "file://server/share/a.md", nullptr},
      {"http", "http://example.com/a.pdf", nullptr},
      {"https", "https://example.com/a.pdf", nullptr},
      {"smb share", "smb://server/share/a.md", nullptr},
      {"trash", "trash:///a.md", nullptr},
      {"javascript", "javascript:alert(1)", nullptr},
      {"relative file path", "file:notes.md", nullptr},
      {"bare path", "/home/ann/notes.md", nullptr},
      {"query", "file:///tmp/a.md?x=1", nullptr},
      {"fragment", "file:///tmp/a.md#top", nullptr},
      {"encoded slash", "file:///tmp/a%2Fb.md", nullptr},
      {"encoded lower-case slash", "file:///tmp/a%2fb.md", nullptr},
      {"encoded NUL", "file:///tmp/a%00.md", nullptr},
      {"invalid UTF-8", "file:///tmp/caf%E9.md", nullptr},
      {"empty", "", nullptr},
  };
  for (const auto& c : cases) {
    const auto path = local_path_from_file_url(c.url);
    if (c.path == nullptr) {
      // The streamed *path is evaluated only when the expectation fails, which is when a path
      // exists, so an empty optional is not dereferenced here.
      EXPECT_FALSE(path.has_value()) << c.name << ": " << *path;
    } else {
      // ASSERT rather than EXPECT, because the next line dereferences path. A missing path
      // therefore ends the test and the later rows do not run.
      ASSERT_TRUE(path.has_value()) << c.name;
      EXPECT_EQ(*path, c.path) << c.name;
    }
  }
}

TEST(LocalPathsFromUriList, KeepsTheLocalPathsInOrder) {
  // Nine lines yield four paths: the comment, the blank line, the https URL, the server share and
  // the second "a%20b.md" drop out. The folder line ends with a bare LF and the last line has no
  // ending, so both forms are covered beside CR LF.
  const std::string list =
      "# dragged from the file manager\r\n"
      "file:///home/ann/a%20b.md\r\n"
      "\r\n"
      "https://example.com/remote.pdf\r\n"
      "file:///home/ann/%E6%8A%A5%E5%91%8A.pdf\r\n"
      "file://server/share/x.md\r\n"
      "file:///home/ann/a%20b.md\r\n"
      "file:///home/ann/folder\n"
      "file:///last/without/line/end.txt";
  const std::vector<std::string> expected{"/home/ann/a b.md", "/home/ann/报告.pdf",
                                          "/home/ann/folder", "/last/without/line/end.txt"};
  EXPECT_EQ(local_paths_from_uri_list(list), expected);
  EXPECT_TRUE(local_paths_from_uri_list("").empty());
  // A list with content but no local path gives an empty result, just like an empty list.
  EXPECT_TRUE(local_paths_from_uri_list("# only a comment\r\nhttp://a/b\r\n").empty());
}

}  // namespace
}  // namespace lorvex::url
