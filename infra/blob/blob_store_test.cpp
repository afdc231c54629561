// Tests of the blob store on real files in a temporary folder.
#include "infra/blob/blob_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/base/blake3.h"
#include "core/base/hex.h"
#include "testing/temp_dir.h"

namespace lorvex::blob {
namespace {

namespace fs = std::filesystem;

// Computes the expected id from the base functions directly, so the tests do not rely on the
// store's own helper.
std::string digest(std::string_view s) { return base::to_hex(base::blake3(s)); }

// Gives bare file names from all depths in no fixed order. The iterator throws when the folder is
// missing, so something must have been stored first.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) names.push_back(e.path().filename().string());
  }
  return names;
}

TEST(BlobStore, LayoutAndIdChecks) {
  // Nothing here touches the disk: the functions only build paths, so these folders need not
  // exist.
  EXPECT_EQ(blob_store_dir("/v/a.vault"), fs::path("/v/a.vault.blobs"));
  const std::string id(64, 'a');
  EXPECT_EQ(*blob_path("/s", id), fs::path("/s/aa/" + id + ".blob"));
  EXPECT_TRUE(blob_path("/s", std::string(64, 'F')).has_value());  // upper case passes syntax
  // One digit short, one too many, the right length with a "g" at the end, and empty: the length
  // check and the digit check are each hit.
  for (std::string bad :
       {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g", std::string()}) {
    auto r = blob_path("/s", bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "integrity violation: invalid blob id");
  }
}

TEST(BlobStore, PutReadRoundTripAndDeduplication) {
  testing::TempDir dir;
  const fs::path vault = dir / "n.vault";
  // An empty payload is a blob like others: it gets the digest of zero bytes as its id and a file
  // of length 0.
  auto empty = put_blob(vault, std::string_view());
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, digest(""));
  EXPECT_EQ(fs::file_size(*blob_path(blob_store_dir(vault), *empty)), 0u);
  // The empty vector is a successful read, distinct from the error for a missing blob.
  EXPECT_TRUE(read_blob(vault, *empty)->empty());

  // The explicit length 11 (5 + 1 + 5) keeps the zero byte and what follows; without it the string
  // would end after "hello".
  std::string bytes("hello\0world", 11);
  auto id = put_blob(vault, bytes);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, digest(bytes));
  auto back = read_blob(vault, *id);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::string(back->begin(), back->end()), bytes);

  // Storing again writes nothing new; no temporary file is left anywhere.
  const auto mtime = fs::last_write_time(*blob_path(blob_store_dir(vault), *id));
  EXPECT_EQ(*put_blob(vault, bytes), *id);
  // An unchanged time shows that the second put returned early, since a rename would have brought
  // in a new file with its own time.
  EXPECT_EQ(fs::last_write_time(*blob_path(blob_store_dir(vault), *id)), mtime);
  for (const auto& name : files_in(blob_store_dir(vault))) {
    EXPECT_TRUE(name.ends_with(".blob")) << name;
  }
}

TEST(BlobStore, ReadDetectsMissingAndCorruptedBlobs) {
  testing::TempDir dir;
  const fs::path vault = dir / "v.vault";
  auto id = put_blob(vault, std::string_view("original"));
  ASSERT_TRUE(id.has_value());
  const fs::path file = *blob_path(blob_store_dir(vault), *id);
  // "tampered" is as long as "original", 8 bytes, so the size gives nothing away and only the
  // digest can tell them apart.
  dir.write(fs::relative(file, dir.path()).string(), "tampered");
  // put_blob trusts an existing file; read_blob does not.
  EXPECT_EQ(*put_blob(vault, std::string_view("original")), *id);
  auto corrupted = read_blob(vault, *id);
  ASSERT_FALSE(corrupted.has_value());
  EXPECT_EQ(corrupted.error().message(), "integrity violation: blob " + *id + " is corrupted");

  // A well-formed id gets past the syntax check, so the failure comes from the absent file.
  const std::string absent = digest("never stored");
  auto missing = read_blob(vault, absent);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "integrity violation: blob " + absent + " is missing");

  // Upper-case ids never read back on a case-sensitive file system.
  std::string upper = *id;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto up = read_blob(vault, upper);
  ASSERT_FALSE(up.has_value());
  EXPECT_EQ(up.error().message(), "integrity violation: blob " + upper + " is missing");
}

TEST(BlobStore, ListSkipsEverythingButBlobFiles) {
  testing::TempDir dir;
  const fs::path vault = dir / "l.vault";
  const fs::path store = blob_store_dir(vault);
  EXPECT_TRUE(list_blob_ids(store)->empty());  // never stored anything

  auto a = *put_blob(vault, std::string_view("a"));
  auto b = *put_blob(vault, std::string_view("b"));
  // The stray id is valid in itself, so each decoy using it is left out only for its place or its
  // extension.
  const std::string stray(64, 'c');
  dir.write("l.vault.blobs/" + stray + ".blob", "x");            // top-level file
  dir.write("l.vault.blobs/cc/" + stray + ".tmp-123", "x");      // temporary file
  dir.write("l.vault.blobs/cc/" + stray + ".BLOB", "x");         // wrong case
  dir.write("l.vault.blobs/cc/deeper/" + stray + ".blob", "x");  // deeper folder
  dir.write("l.vault.blobs/cc/short.blob", "x");                 // not an id
  auto ids = list_blob_ids(store);
  ASSERT_TRUE(ids.has_value());
  // Directory order is unspecified, so both lists are sorted before they are compared.
  std::sort(ids->begin(), ids->end());
  std::vector<std::string> expected{a, b};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(*ids, expected);

  // An entry whose metadata cannot be read (a dangling link) is skipped.
  fs::create_symlink(dir / "nowhere", store / "zz");
  // The count stays at the two blobs stored above, and the link does not turn the listing into an
  // error.
  EXPECT_EQ(list_blob_ids(store)->size(), 2u);
}

TEST(BlobStore, RemoveOverwritesDeletesAndReportsSize) {
  testing::TempDir dir;
  const fs::path vault = dir / "r.vault";
  const fs::path store = blob_store_dir(vault);
  // Larger than the 65,536-byte block of zeros, so remove_blob needs a full pass and a second one
  // of 34,464 bytes.
  std::string big(100'000, 'q');
  auto id = *put_blob(vault, big);
  const fs::path file = *blob_path(store, id);
  // A second name for the file shows the zeros written before the unlink.
  fs::create_hard_link(file, dir / "witness");
  auto freed = remove_blob(store, id);
  ASSERT_TRUE(freed.has_value());
  EXPECT_EQ(*freed, 100'000u);
  EXPECT_FALSE(fs::exists(file));
  // Comparing the whole length shows that the file was overwritten in place, neither cut short nor
  // extended.
  EXPECT_EQ(testing::read_file(dir / "witness"), std::string(100'000, '\0'));
  EXPECT_EQ(*remove_blob(store, id), 0u);  // already gone
  // A malformed id is an error, unlike an absent blob, which gives 0: blob_path refuses it before
  // the disk is asked.
  EXPECT_FALSE(remove_blob(store, "xyz").has_value());
  EXPECT_TRUE(fs::is_directory(file.parent_path()));  // the fan-out folder stays
}

}  // namespace
}  // namespace lorvex::blob
