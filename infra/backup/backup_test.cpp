// Tests of backup packages on real files: the ZIP codec (checked against libzip as an
// independent reader), export, import of good and hostile packages, and a whole round trip of a
// vault with documents, versions, assets, covers and chat rows into a new vault.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>

#include "core/text/normalize.h"
#include "infra/archive/zip_writer.h"
#include "infra/backup/backup_package.h"
#include "infra/backup/backup_staging.h"
#include "infra/backup/zip_reader.h"
#include "infra/blob/blob_store.h"
#include "infra/common/ids.h"
#include "infra/library/document_creation.h"
#include "infra/library/document_reads.h"
#include "infra/library/version_assets.h"
#include "infra/library/version_writer.h"
#include "infra/maintenance/open_vault.h"
#include "infra/testing/library_fixture.h"
#include "infra/testing/library_rows_fixture.h"
#include "infra/testing/vault_template_fixture.h"
#include "infra/vault/database.h"
#include "testing/scoped_env.h"

namespace lorvex::backup {
namespace {

namespace fs = std::filesystem;
using archive::ZipMethod;
using archive::ZipWriter;
using lorvex::testing::read_file;
using lorvex::testing::TempDir;
using vault::VaultError;

// Fixed seeds give the same bytes on every run, since the standard defines the output of mt19937
// exactly. Each 32-bit draw is cut to its low eight bits. Such bytes hardly compress, so an entry
// made of them stays about as large as its content.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// The entry name a backup gives a blob: the folder, 64 hex digits of the BLAKE3 hash, and the
// suffix. That is 6 + 64 + 5 = 75 characters, the length the round trip test expects of each blob
// entry.
std::string blob_name(std::string_view content) {
  return "blobs/" + text::blake3_hex(content) + ".blob";
}

// An aggregate, so tests can write {name, content} and get Zstd, and name a method only where it
// matters.
struct Entry {
  std::string name;
  std::string content;
  ZipMethod method = ZipMethod::Zstd;
};

// The ASSERT macros need a void function and return only from this helper. After a failed write
// the calling test goes on with a missing or incomplete archive, so the first reported failure is
// the one to look at.
void write_zip(const fs::path& path, const std::vector<Entry>& entries) {
  auto zip = ZipWriter::create(path);
  ASSERT_TRUE(zip);
  for (const Entry& e : entries) {
    ASSERT_TRUE(zip->start_entry(e.name, e.method, e.method == ZipMethod::Deflate ? 6 : 3));
    ASSERT_TRUE(zip->write(e.content));
  }
  ASSERT_TRUE(zip->finish());
}

// The central directory record of `name` in a package written by ZipWriter.
std::size_t central_record(const std::string& bytes, std::string_view name) {
  std::size_t pos = 0;
  // The signature may also occur by chance inside entry data, so a hit counts only when the name
  // stored in the record matches as well.
  while ((pos = bytes.find("PK\x01\x02", pos)) != std::string::npos) {
    // The name length is a little-endian 16-bit number at offset 28, and the name itself starts
    // after the 46 fixed bytes of the record. The casts to unsigned keep a byte above 127 from
    // turning negative.
    const std::size_t len = static_cast<unsigned char>(bytes[pos + 28]) |
                            (static_cast<unsigned char>(bytes[pos + 29]) << 8);
    // Both tests are needed: compare looks at exactly len bytes of the record, and the length
    // check states that the whole name was meant, not a part of it.
    if (bytes.compare(pos + 46, len, name) == 0 && len == name.size()) return pos;
    // Without this step find would return the same position again and the loop would never end.
    ++pos;
  }
  ADD_FAILURE() << "no central record for " << name;
  return 0;
}

// Rewrites a field of an entry's central directory record (the declared size sits in the ZIP64
// field that follows the name).
void patch(const fs::path& path, std::string_view name, std::size_t offset_from_record,
           std::uint64_t value, int width) {
  // The whole file is read, changed in memory and written back with the same length, so the
  // offsets stored in the archive still hold. Only the central record changes; the local header
  // before the data keeps the true values.
  std::string bytes = read_file(path);
  const std::size_t at = central_record(bytes, name) + offset_from_record;
  // Writes the lowest byte first, as ZIP fields are stored: the value 0x0009 with width 2 becomes
  // the bytes 09 00.
  for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}
void patch_declared_size(const fs::path& path, std::string_view name, std::uint64_t size) {
  // After the 46 fixed bytes and the name come the four bytes of the ZIP64 field's own header,
  // then the 8-byte uncompressed size. For the name "x" the size is at 46 + 1 + 4 = 51. This
  // counts on ZipWriter putting the ZIP64 field first after the name.
  patch(path, name, 46 + name.size() + 4, size, 8);
}

std::vector<fs::path> listing(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path());
  // Directory iteration has no defined order; sorting gives the same list for the same tree.
  std::sort(out.begin(), out.end());
  return out;
}

// ---- the ZIP codec ----

TEST(ZipCodec, RoundTripAndIndependentReader) {
  TempDir dir;
  const fs::path path = dir / "t.zip";
  // One entry for each method, with both repetitive and random data, and one without content. The
  // libzip part below addresses these entries by index, so their order and number matter there.
  const std::vector<Entry> entries{
      {"stored.bin", random_bytes(70000, 1), ZipMethod::Store},
      {"deflated.txt", std::string(200000, 'd') + "tail", ZipMethod::Deflate},
      {"zstd.bin", random_bytes(300000, 2) + std::string(100000, 'z'), ZipMethod::Zstd},
      {"empty", "", ZipMethod::Zstd},
  };
  write_zip(path, entries);

  auto reader = ZipReader::open(path);
  ASSERT_TRUE(reader) << reader.error().message;
  ASSERT_EQ(reader->entry_count(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(reader->entry(i).name, entries[i].name);
    EXPECT_EQ(reader->entry(i).method, static_cast<std::uint16_t>(entries[i].method));
    auto e = reader->open_entry(i);
    ASSERT_TRUE(e) << e.error().message;
    std::string got;
    // Smaller than the non-empty contents, so each of them comes back over many reads: the stored
    // 70000 bytes need at least 70. This exercises the state the entry reader keeps between calls.
    std::vector<std::uint8_t> buf(1000);
    for (;;) {
      auto n = e->read(buf);
      ASSERT_TRUE(n) << n.error().message;
      // Zero bytes mark the end of an entry and are not an error; the empty entry ends here on its
      // first read.
      if (*n == 0) break;
      got.append(reinterpret_cast<char*>(buf.data()), *n);
    }
    EXPECT_EQ(got, entries[i].content) << entries[i].name;
  }
  // An entry without a name is refused even with valid other arguments.
  ASSERT_FALSE(ZipWriter::create(dir / "t2.zip")->start_entry("", ZipMethod::Store, 0));

  // libzip reads the same archive: names, sizes, methods, Unix 0644 attributes, and the data of
  // the entries it can decompress.
  int err = 0;
  // ZIP_CHECKCONS makes libzip compare the central directory with the local headers, so an archive
  // whose two sets of headers disagree fails to open here.
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  ASSERT_NE(z, nullptr) << err;
  ASSERT_EQ(zip_get_num_entries(z, 0), 4);
  for (zip_uint64_t i = 0; i < 4; ++i) {
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(z, i, 0, &st), 0);
    EXPECT_EQ(st.name, entries[i].name);
    EXPECT_EQ(st.size, entries[i].content.size());
    EXPECT_EQ(st.comp_method, static_cast<zip_uint16_t>(entries[i].method));
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    ASSERT_EQ(zip_file_get_external_attributes(z, i, 0, &opsys, &attributes), 0);
    EXPECT_EQ(opsys, ZIP_OPSYS_UNIX);
    // The upper 16 bits hold the Unix mode: 0100000 for a regular file plus the permissions 0644.
    EXPECT_EQ(attributes >> 16, 0100644u);
  }
  // Index 1 is the deflated entry. Zstandard support is a build option of libzip, so the data of
  // the zstd entries is not read through it.
  zip_file_t* f = zip_fopen_index(z, 1, 0);
  ASSERT_NE(f, nullptr);
  std::string deflated(entries[1].content.size(), '\0');
  EXPECT_EQ(zip_fread(f, deflated.data(), deflated.size()),
            static_cast<zip_int64_t>(deflated.size()));
  EXPECT_EQ(deflated, entries[1].content);
  zip_fclose(f);
  // Closes the archive without writing anything back; it also frees the handle.
  zip_discard(z);

  // Every record carries the DOS date-time 1980-01-01 00:00:00 (time 0, date 0x0021).
  const std::string raw = read_file(path);
  for (const Entry& e : entries) {
    const std::size_t rec = central_record(raw, e.name);
    // Time and date are two little-endian 16-bit fields from offset 12. The date 0x0021 is year 0
    // after 1980, month 1 (1 << 5) and day 1. The explicit length 4 is needed because the string
    // would otherwise end at its first zero byte.
    EXPECT_EQ(raw.substr(rec + 12, 4), std::string("\x00\x00\x21\x00", 4)) << e.name;
  }
}

// The second start_entry must fail with the io flag unset, which tells a refused name from a
// failed write. The archive is never finished, as only the refusal matters.
TEST(ZipCodec, DuplicateNamesAreRefused) {
  TempDir dir;
  auto zip = ZipWriter::create(dir / "d.zip");
  ASSERT_TRUE(zip->start_entry("a", ZipMethod::Store, 0));
  auto again = zip->start_entry("a", ZipMethod::Store, 0);
  ASSERT_FALSE(again);
  EXPECT_FALSE(again.error().io);
}

TEST(ZipCodec, LyingEntriesAreCaughtWhileReading) {
  TempDir dir;
  const std::string content = std::string(100000, 'q');
  struct Case {
    const char* what;
    std::size_t offset;  // from the central record
    std::uint64_t value;
    int width;
    std::string expected;
    std::uint64_t most_read;  // bytes handed out before the failure, at most
  };
  // A size declared too small stops the reader at the declared 1000 bytes. A size declared one too
  // large, or a wrong CRC (offset 16 of the record), can be noticed only at the end of the data,
  // so up to all 100000 real bytes may have been handed out by then.
  const Case cases[] = {
      {"declared too small", 46 + 1 + 4, 1000, 8, "entry data is longer than declared", 1000},
      {"declared too large", 46 + 1 + 4, 100001, 8, "entry data is shorter than declared", 100000},
      {"wrong CRC", 16, 12345, 4, "CRC-32 mismatch", 100000},
  };
  for (const Case& c : cases) {
    const fs::path path = dir / (std::string(c.what) + ".zip");
    write_zip(path, {{"x", content, ZipMethod::Zstd}});
    patch(path, "x", c.offset, c.value, c.width);
    auto reader = ZipReader::open(path);
    ASSERT_TRUE(reader);
    auto e = reader->open_entry(0);
    ASSERT_TRUE(e);
    // Larger than the 1000 bytes declared in the first case, so the limit has to hold inside a
    // single read and not merely between two reads.
    std::vector<std::uint8_t> buf(8192);
    std::optional<ZipReadError> failure;
    std::uint64_t total = 0;
    for (;;) {
      auto n = e->read(buf);
      if (!n) {
        failure = n.error();
        break;
      }
      if (*n == 0) break;
      total += *n;
    }
    // An entry that ends normally leaves failure empty and is caught here: each of the altered
    // archives must end in an error, not in a quiet end of data.
    ASSERT_TRUE(failure) << c.what;
    EXPECT_EQ(failure->message, c.expected) << c.what;
    // The total counts only bytes from successful reads, which is what a caller could already have
    // written out.
    EXPECT_LE(total, c.most_read) << c.what;
  }
}

// ---- export ----

class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    library::test::migrated_vault_template();  // made in the real temporary folder
    // Both variables point inside dir_, so backup records land in home/backups and temporary files
    // in tmp, where the tests can check that nothing stays behind. They are set before any backup
    // call, and after the template is made, or it would be made in this test's own folder.
    env_.set("LORVEX_HOME", (dir_ / "home").string());
    fs::create_directories(dir_ / "tmp");
    env_.set("TMPDIR", (dir_ / "tmp").string());
    ASSERT_TRUE(library::test::copy_vault_template(dir_ / "src" / "b.vault"));
    auto conn = vault::open_vault_connection(dir_ / "src" / "b.vault");
    ASSERT_TRUE(conn);
    vault_ =
        std::make_shared<vault::Vault>(dir_ / "src" / "b.vault", "test-vault", std::move(*conn));
  }
  vault::Vault& v() { return *vault_; }

  // A vault with documents, versions, assets, a cover and chat rows.
  void populate() {
    auto a = library::create_document(v(), "Alpha", "Work", "# Alpha\n\nfirst text\n");
    ASSERT_TRUE(a);
    auto b = library::create_document(v(), "Beta", "", "# Beta\n\nsecond\n");
    ASSERT_TRUE(b);
    std::vector<library::VersionAssetInput> assets{
        {"chart.png", "image/png", R"({"page":1})", {1, 2, 3, 4}},
        {"big.bin", "image/png", "{}", [] {
           // The asset wants a vector of bytes while random_bytes returns a string, so it is
           // copied over. At 200000 bytes it contrasts with the four bytes of the first asset.
           std::string r = random_bytes(200000, 7);
           return std::vector<std::uint8_t>(r.begin(), r.end());
         }()}};
    // Alpha thus has a second version, made from the two ids that create_document returned, and
    // the assets hang on that version and not on the first one.
    ASSERT_TRUE(library::add_document_version(v(), common::new_uuid_v4(), a->first,
                                              "human_reviewed", a->second, "# Alpha\n\nedited\n",
                                              "{}", assets));
    library::test::add_cover(v(), b->first, "cover image bytes");
    const std::string message = library::test::add_chat_message(v());
    const std::string moved = "moved attachment bytes";
    // The first attachment row carries no bytes of its own, only this hash, so the blob has to be
    // in the store for an export to find it. The second row keeps its bytes inline and gets no
    // blob here; the round trip test expects the package to hold the first one as an entry and not
    // the second.
    ASSERT_TRUE(blob::put_blob(v().path(), moved));
    library::test::add_chat_attachment(v(), message, 0, "", text::blake3_hex(moved));
    library::test::add_chat_attachment(v(), message, 1, "inline bytes",
                                       text::blake3_hex(std::string_view("inline bytes")));
    // An unreferenced blob is not packed.
    ASSERT_TRUE(blob::put_blob(v().path(), std::string_view("orphan")));
  }

  // Members are destroyed in reverse order: the vault goes first, then the environment is
  // restored, and the folder goes last. Moving dir_ down would delete the folder under an open
  // database.
  lorvex::testing::TempDir dir_;
  lorvex::testing::ScopedEnvs env_;
  std::shared_ptr<vault::Vault> vault_;
};

TEST_F(BackupTest, AVaultWithoutBlobsGivesManifestAndSnapshot) {
  auto conn = vault::open_vault_connection(v().path());
  ASSERT_TRUE(conn);
  // A second Vault on the same file with another id. The manifest and the import below must answer
  // "ab", which shows that the exported id comes from this object and not from the database.
  vault::Vault ab(v().path(), "ab", std::move(*conn));
  const fs::path out = dir_ / "out" / "new" / "x.zip";  // the folders do not exist yet
  auto size = write_backup_snapshot(ab, out);
  ASSERT_TRUE(size) << size.error().message();
  EXPECT_EQ(*size, fs::file_size(out));
  auto reader = ZipReader::open(out);
  ASSERT_TRUE(reader);
  ASSERT_EQ(reader->entry_count(), 2u);
  EXPECT_EQ(reader->entry(0).name, "manifest.json");
  EXPECT_EQ(reader->entry(1).name, "snapshot.db");
  auto m = reader->open_entry(0);
  // The expected manifest is 54 bytes long, so one read into 200 bytes is enough. The text is
  // compared exactly, including the order of the keys and the lack of spaces.
  std::vector<std::uint8_t> buf(200);
  auto n = m->read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), *n),
            R"({"format":"lorvex-backup","vault_id":"ab","version":2})");
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));  // the snapshot folder is gone
  // The snapshot stands alone, in journal mode DELETE.
  auto id = import_backup_package(out, dir_ / "restored" / "r.vault");
  // Export creates missing folders for its output, but import expects the destination's folder to
  // exist and reports an error otherwise.
  ASSERT_FALSE(id);  // the folder of the destination does not exist
  fs::create_directories(dir_ / "restored");
  id = import_backup_package(out, dir_ / "restored" / "r.vault");
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, "ab");
  auto snap =
      sqlite::Connection::open(dir_ / "restored" / "r.vault", sqlite::open_flags::kReadOnly);
  ASSERT_TRUE(snap);
  // SQLite stores WAL mode in the database file itself, so a snapshot left in that mode would
  // answer "wal" here. The connection is read-only and does not change the mode.
  EXPECT_EQ(*snap->query_text("PRAGMA journal_mode"), "delete");
  EXPECT_FALSE(fs::exists(dir_ / "restored" / "r.vault-wal"));
}

TEST_F(BackupTest, AFailedExportLeavesTheOldPackageUntouched) {
  populate();
  const fs::path out = dir_ / "out.zip";
  std::ofstream(out) << "previous package";
  const std::string asset_blob =
      library::test::query_text(v(), "SELECT blob_hash FROM asset WHERE name=?1", "chart.png");
  // The row still names the blob while its file is gone, so the export cannot read it and has to
  // give up.
  fs::remove(*blob::blob_file_path(blob::blob_store_dir(v().path()), asset_blob));
  auto r = write_backup_snapshot(v(), out);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(VaultError::Kind::Integrity));
  EXPECT_TRUE(r.error().message().starts_with("integrity violation: blob " + asset_blob +
                                              " cannot be read for backup: "))
      << r.error().message();
  // The old bytes survive because a running export writes to a partial package under a name of its
  // own; the loop below checks that this partial file is gone too.
  EXPECT_EQ(read_file(out), "previous package");
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

// What a backup leaves beside its output while it runs is recorded in the app home; a record
// whose backup was killed is settled at the next start: the staging folder (a whole copy of the
// database) and the partial package go. A live backup's files, and paths that are not shaped as
// a backup's, are never touched.
TEST_F(BackupTest, KilledBackupsLeaveNothingAfterTheNextStart) {
  const fs::path records = dir_ / "home" / "backups";
  // Creates the files a running backup has on disk, in the shape that cleaning accepts: for
  // "killed" the folder .pkg-killed.zip.backup-<uuid> and the file pkg-killed.zip.tmp-<uuid>. Both
  // lie in the same folder.
  const auto staged = [&](const std::string& tag) {
    const fs::path staging =
        dir_ / "out" / (".pkg-" + tag + ".zip.backup-" + common::new_uuid_v4());
    // Not const, because the suffix is added with +=, which extends the file name; the / operator
    // would make a new path component instead.
    fs::path package = dir_ / "out" / ("pkg-" + tag + ".zip");
    package += ".tmp-" + common::new_uuid_v4();
    fs::create_directories(staging);
    std::ofstream(staging / "snapshot.db") << "a whole copy of the database";
    std::ofstream(package) << "partial package";
    return std::pair{staging, package};
  };

  // A backup killed in the middle, in a process of its own.
  const auto [killed_staging, killed_package] = staged("killed");
  // A killed process runs no destructors, so its record file stays, while the kernel drops its
  // flock. That is the very state cleaning looks for. The paths are made before the fork so that
  // both processes know the same uuids.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const BackupStagingRecord record(killed_staging, killed_package);
    ::raise(SIGKILL);
    ::_exit(0);  // never reached
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Makes sure the child died from the signal. Had it left the block normally, the destructor
  // would have dropped the record and there would be nothing to clean.
  ASSERT_TRUE(WIFSIGNALED(status));

  // A backup still running, in this process.
  const auto [live_staging, live_package] = staged("live");
  // An optional, so that reset() can end this backup in the middle of the test.
  std::optional<BackupStagingRecord> live;
  live.emplace(live_staging, live_package);

  // A record that names what no backup makes (written by hand, owned by nobody).
  const fs::path precious = dir_ / "out" / "precious";
  fs::create_directories(precious);
  std::ofstream(precious / "keep.txt") << "mine";
  // An output stream creates no folders; this works because the records made above have already
  // created the backups folder. Nobody holds a lock on the file, so cleaning takes it for the
  // record of a killed backup.
  std::ofstream(records / "forged.backup") << nlohmann::json{
      {"staging", precious.string()},
      {"package",
       (precious / "keep.txt").string()}}.dump();

  // The forged record counts as settled although the paths it names are left alone: the record is
  // removed either way, or it would be looked at again on each start.
  EXPECT_EQ(remove_killed_backup_staging(), 2u);  // the killed one and the forged one
  EXPECT_FALSE(fs::exists(killed_staging));
  EXPECT_FALSE(fs::exists(killed_package));
  EXPECT_TRUE(fs::exists(live_staging / "snapshot.db"));
  EXPECT_TRUE(fs::exists(live_package));
  EXPECT_EQ(read_file(precious / "keep.txt"), "mine");
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(records)) left.push_back(e.path());
  EXPECT_EQ(left.size(), 1u);  // the live backup's record

  // The live backup ends: its record goes with it, and a second start finds nothing to do.
  live.reset();
  EXPECT_TRUE(fs::is_empty(records));
  EXPECT_EQ(remove_killed_backup_staging(), 0u);
  // Ending a record removes only the record file. The staging folder and the partial package are
  // for the backup itself to remove, which this test never does for the live pair.
  EXPECT_TRUE(fs::exists(live_staging));

  // A real export keeps a record only while it runs.
  populate();
  ASSERT_TRUE(write_backup_snapshot(v(), dir_ / "out" / "real.zip"));
  EXPECT_TRUE(fs::is_empty(records));
}

TEST_F(BackupTest, RoundTripIntoANewVault) {
  populate();
  const fs::path package = dir_ / "backup.zip";
  std::ofstream(package) << "an older package, replaced";
  auto size = write_backup_snapshot(v(), package);
  ASSERT_TRUE(size) << size.error().message();
  {
    auto reader = ZipReader::open(package);
    ASSERT_TRUE(reader);
    // The first two entries are the manifest and the snapshot, so blobs start at index 2.
    for (std::size_t i = 2; i < reader->entry_count(); ++i) {
      EXPECT_EQ(reader->entry(i).name.size(), 75u);
      // 93 is the ZIP method number of Zstandard.
      EXPECT_EQ(reader->entry(i).method, 93);
    }
    // No row refers to the orphan. The inline bytes travel inside the snapshot, in their chat row,
    // and need no entry of their own.
    EXPECT_FALSE(reader->locate(blob_name("orphan")));
    EXPECT_FALSE(reader->locate(blob_name("inline bytes")));
    EXPECT_TRUE(reader->locate(blob_name("moved attachment bytes")));
  }
  const fs::path target = dir_ / "restored" / "new.vault";
  fs::create_directories(target.parent_path());
  auto id = restore_backup_as_new_vault(package, target);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, "test-vault");
  EXPECT_FALSE(fs::exists(vault::vault_lock_path(target)));

  // Every blob file equals its original (checked before opening: the open moves inline chat
  // attachment bytes into the blob store).
  const fs::path src_blobs = blob::blob_store_dir(v().path());
  // Goes through the restored store and not the source, which still holds the orphan that was
  // never packed. A blob lies in a folder named after the first two digits of its id, so parent
  // folder plus file name gives the same place in the source.
  for (const auto& e : fs::recursive_directory_iterator(blob::blob_store_dir(target))) {
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(read_file(e.path()),
              read_file(src_blobs / e.path().parent_path().filename() / e.path().filename()));
  }
  auto restored = maintenance::open_vault_database(target);
  ASSERT_TRUE(restored) << restored.error().message();
  auto before = library::list_documents(v());
  auto after = library::list_documents(**restored);
  ASSERT_TRUE(before && after);
  ASSERT_EQ(after->size(), 2u);
  // Documents are compared by position, which relies on list_documents giving the same order for
  // both vaults. populate makes two documents, and the size check above keeps the index in range
  // for the restored list.
  for (std::size_t i = 0; i < before->size(); ++i) {
    EXPECT_EQ((*after)[i].id, (*before)[i].id);
    EXPECT_EQ((*after)[i].title, (*before)[i].title);
    EXPECT_EQ((*after)[i].category_name, (*before)[i].category_name);
    auto versions = library::list_document_versions(v(), (*before)[i].id);
    ASSERT_TRUE(versions);
    for (const auto& ver : *versions) {
      EXPECT_EQ(*library::read_version_markdown(**restored, ver.id),
                *library::read_version_markdown(v(), ver.id));
      auto old_assets = library::list_version_assets(v(), ver.id);
      auto new_assets = library::list_version_assets(**restored, ver.id);
      ASSERT_TRUE(old_assets && new_assets) << ver.id;
      ASSERT_EQ(new_assets->size(), old_assets->size());
      for (std::size_t k = 0; k < old_assets->size(); ++k) {
        EXPECT_EQ((*new_assets)[k].bytes, (*old_assets)[k].bytes);
      }
    }
  }
  EXPECT_EQ(library::test::count_rows(**restored, "SELECT count(*) FROM chat_attachment"), 2);
  EXPECT_EQ(library::test::count_rows(**restored, "SELECT count(*) FROM document_cover"), 1);
  // Restoring again onto the same path is refused.
  auto again = restore_backup_as_new_vault(package, target);
  ASSERT_FALSE(again);
  // The first restore left a vault at the target, and a restore does not replace one. The import
  // function alone does replace its destination, as ImportTest relies on.
  EXPECT_TRUE(again.error().is(VaultError::Kind::AlreadyExists));
}

// ---- import of crafted packages ----

class ImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(library::test::copy_vault_template(dir_ / "seed.vault"));
    // Kept in memory, so that later changes to seed.vault do not reach packages built with
    // package().
    snapshot_ = read_file(dir_ / "seed.vault");
    fs::create_directories(dir_ / "dest");
  }
  std::vector<Entry> package(std::string manifest, std::vector<Entry> extra = {}) {
    std::vector<Entry> e{{"manifest.json", std::move(manifest)}, {"snapshot.db", snapshot_}};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }
  // The default id differs from "test-vault", the id the seed belongs to. import_backup_package
  // accepts that and returns the manifest's id; restore_backup_as_new_vault refuses it, as the
  // last ImportTest shows.
  std::string good_manifest(std::string id = "v-1") {
    return R"({"format":"lorvex-backup","vault_id":")" + id + R"(","version":2})";
  }
  std::expected<std::string, VaultError> import(const std::vector<Entry>& entries) {
    // A new package name for each call, but one destination for all of them: a test that imports
    // twice writes over the d.vault of its earlier import.
    const fs::path p = dir_ / ("p" + std::to_string(++counter_) + ".zip");
    write_zip(p, entries);
    return import_backup_package(p, dir_ / "dest" / "d.vault");
  }
  // Turns a result into one comparable text. Integrity errors give their bare text, without the
  // "integrity violation: " that message() puts in front; other errors give the whole message. A
  // success becomes "(accepted)", so it never equals an expected reason.
  std::string reason(const std::expected<std::string, VaultError>& r) {
    if (r) return "(accepted)";
    const std::string* t = r.error().integrity_text();
    return t ? *t : r.error().message();
  }

  TempDir dir_;
  std::string snapshot_;
  int counter_ = 0;
};

TEST_F(ImportTest, ManifestChecks) {
  struct Case {
    std::string manifest;
    std::string expected;  // integrity text, or the vault id when accepted
  };
  const std::string p = "invalid backup package: ";
  // Version 1 and unknown extra keys are accepted, and an empty vault id counts as present while
  // null does not. Only a whole number above 2 is called newer; a string, a fraction, zero and a
  // negative number are an unsupported format.
  const Case cases[] = {
      {R"({"format":"lorvex-backup","vault_id":"old","version":1})", "old"},
      {R"({"format":"lorvex-backup","vault_id":"","version":2,"extra":true})", ""},
      {R"({"format":"lorvex-backup","vault_id":"x","version":3})",
       p + "created by a newer version of the application"},
      {R"({"format":"lorvex-backup","vault_id":"x","version":"2"})", p + "unsupported format"},
      {R"({"format":"lorvex-backup","vault_id":"x","version":2.5})", p + "unsupported format"},
      {R"({"format":"lorvex-backup","vault_id":"x","version":-1})", p + "unsupported format"},
      {R"({"format":"lorvex-backup","vault_id":"x","version":0})", p + "unsupported format"},
      {R"({"format":"lorvex-backup ","vault_id":"x","version":2})", p + "unsupported format"},
      {R"([1,2])", p + "unsupported format"},
      {R"({"format":"lorvex-backup","vault_id":null,"version":2})", p + "vault id is missing"},
      {R"({"format":"lorvex-backup","version":2})", p + "vault id is missing"},
      {R"({"format":)", p + "manifest is not valid JSON"},
  };
  for (const Case& c : cases) {
    auto r = import(package(c.manifest));
    // The prefix decides which kind of case it is, so an accepted id in the table must not start
    // with it.
    if (c.expected.starts_with(p)) {
      EXPECT_EQ(reason(r), c.expected) << c.manifest;
    } else {
      ASSERT_TRUE(r) << c.manifest << ": " << r.error().message();
      EXPECT_EQ(*r, c.expected);
    }
  }
  // No manifest at all.
  EXPECT_EQ(reason(import({{"snapshot.db", snapshot_}})), p + "manifest is missing");
  // A manifest of exactly 1 MiB is read; one byte more is too large.
  std::string padded = good_manifest();
  // The spaces go in just before the closing brace, where JSON allows them, so only the size
  // changes. The plain manifest has 55 bytes, which leaves 1048576 - 55 = 1048521 spaces.
  padded.insert(padded.size() - 1, std::string(kManifestLimit - padded.size(), ' '));
  ASSERT_EQ(padded.size(), kManifestLimit);
  EXPECT_TRUE(import(package(padded)));
  padded.insert(padded.size() - 1, " ");
  EXPECT_EQ(reason(import(package(padded))), p + "manifest is too large");
  // Bytes that are not UTF-8 are an I/O error.
  auto bad_utf8 = import(package("{\"format\":\"\xff\"}"));
  ASSERT_FALSE(bad_utf8);
  // Invalid JSON above is an integrity error, while invalid UTF-8 has a kind of its own here;
  // callers that tell the two apart depend on it.
  EXPECT_TRUE(bad_utf8.error().is(VaultError::Kind::Io));
}

TEST_F(ImportTest, EntriesInAnyOrderAndVerifiedBlobs) {
  const std::string blob = random_bytes(5000, 3);
  // The blob comes before the manifest, so import must be able to store it before it has seen the
  // format or the vault id.
  auto r = import(
      {{blob_name(blob), blob}, {"snapshot.db", snapshot_}, {"manifest.json", good_manifest()}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(read_file(dir_ / "dest" / "d.vault"), snapshot_);
  const std::string id = text::blake3_hex(blob);
  EXPECT_EQ(read_file(dir_ / "dest" / "d.vault.blobs" / id.substr(0, 2) / (id + ".blob")), blob);
  EXPECT_EQ(blob_id_from_entry_name(blob_name(blob)), id);
  for (std::string_view bad :
       {"blobs/x.blob", "blobs/", "snapshot.db", "", "blobs/../../../etc/passwd.blob"}) {
    EXPECT_FALSE(blob_id_from_entry_name(bad)) << bad;
  }
}

TEST_F(ImportTest, HostileEntryNamesWriteNothingOutside) {
  const std::string p = "invalid backup package: ";
  const auto before = listing(dir_.path());
  // The six characters "../../" and 58 letters make 64, the length of a real id, so the whole name
  // has the right 75 characters. Only a check of the characters themselves refuses it; a check of
  // the length would let it through.
  const std::string name_with_dots = "blobs/../../" + std::string(58, 'a') + ".blob";
  for (const std::string& name :
       {std::string("../escaped.db"), std::string("/tmp/absolute.db"), std::string("blobs/"),
        std::string("dest/d.vault"), name_with_dots, std::string("blobs\\..\\x.blob"),
        std::string("snapshot.db/../../x")}) {
    auto r = import(package(good_manifest(), {{name, "payload"}}));
    EXPECT_EQ(reason(r), p + "unexpected entry") << name;
  }
  EXPECT_FALSE(fs::exists("/tmp/absolute.db"));
  // Taken from dir_, the name "../escaped.db" would land here. Taken from dest it would land in
  // dir_, which the listing below notices.
  EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "escaped.db"));
  // Only the packages this test wrote and what import wrote inside dest/ are new.
  for (const auto& p2 : listing(dir_.path())) {
    if (std::find(before.begin(), before.end(), p2) != before.end()) continue;
    const std::string rel = fs::relative(p2, dir_.path()).string();
    // The manifest and the snapshot come before the odd entry, so import may already have written
    // inside dest when it refuses the package; that is allowed here.
    EXPECT_TRUE(rel.starts_with("dest") || rel.ends_with(".zip")) << rel;
  }
}

TEST_F(ImportTest, BlobsThatLieAboutTheirIdOrSize) {
  const std::string p = "invalid backup package: ";
  const std::string content = "genuine blob content";
  std::string upper = text::blake3_hex(content);
  // The cast to unsigned char is needed because toupper is undefined for negative values. The
  // upper-case id passes the check of the entry name and fails only against the computed hash,
  // which is in lower case.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(reason(import(package(good_manifest(), {{"blobs/" + upper + ".blob", content}}))),
            p + "blob content does not match its id");
  EXPECT_EQ(reason(import(package(good_manifest(), {{blob_name(content), "altered content"}}))),
            p + "blob content does not match its id");
  const fs::path sub = dir_ / "dest" / "d.vault.blobs" / text::blake3_hex(content).substr(0, 2);
  // The two-digit folder may have been made before the content was checked, so it may exist, but
  // it must be empty.
  EXPECT_TRUE(!fs::exists(sub) || fs::is_empty(sub));  // neither a temporary nor a final file
  const fs::path upper_sub = dir_ / "dest" / "d.vault.blobs" / upper.substr(0, 2);
  EXPECT_TRUE(!fs::exists(upper_sub) || fs::is_empty(upper_sub));

  // No snapshot: refused only after the blobs were written.
  auto no_snapshot = import({{"manifest.json", good_manifest()}, {blob_name(content), content}});
  EXPECT_EQ(reason(no_snapshot), p + "snapshot is missing");
  const std::string id = text::blake3_hex(content);
  // Import does not undo what it wrote when it fails later. Removing the leftovers is up to its
  // caller; restore_backup_as_new_vault does it, as RestoreLeavesNothingAtTheTargetOnFailure
  // checks.
  EXPECT_TRUE(fs::exists(dir_ / "dest" / "d.vault.blobs" / id.substr(0, 2) / (id + ".blob")));
}

TEST_F(ImportTest, BombsAndBrokenArchives) {
  const std::string p = "invalid backup package: ";
  // Declared beyond the per-entry limit: refused before a byte is written.
  const std::string zeros(1 << 20, '\0');
  for (const std::string& name : {std::string("snapshot.db"), blob_name(zeros)}) {
    // Starts each round with an empty folder, or the check at its end would see files from the
    // round before.
    fs::remove_all(dir_ / "dest");
    fs::create_directories(dir_ / "dest");
    const fs::path bomb = dir_ / "bomb.zip";
    write_zip(bomb, {{"manifest.json", good_manifest()}, {name, zeros}});
    // Only the declared size is changed; the entry really holds 1 MiB. The refusal therefore rests
    // on the declaration alone, and the one value is over the limit for the snapshot as well as
    // for a blob.
    patch_declared_size(bomb, name, kBlobEntryLimit + 1);
    auto r = import_backup_package(bomb, dir_ / "dest" / "d.vault");
    EXPECT_EQ(reason(r),
              name == "snapshot.db" ? p + "snapshot is too large" : p + "blob is too large");
    EXPECT_TRUE(fs::is_empty(dir_ / "dest")) << name;
  }
  // Declared small, inflating to much more: stopped one byte past the declared size.
  {
    const fs::path bomb = dir_ / "bomb2.zip";
    // 64 MiB of zeros, declared as 4096 bytes below. The size check before reading lets it pass,
    // so the limit has to be enforced while the data is being unpacked.
    const std::string big(64 << 20, '\0');
    write_zip(bomb, {{"manifest.json", good_manifest()}, {blob_name(big), big}});
    patch_declared_size(bomb, blob_name(big), 4096);
    EXPECT_LT(fs::file_size(bomb), 1u << 20);  // a ratio far beyond 100:1
    auto r = import_backup_package(bomb, dir_ / "dest" / "d.vault");
    ASSERT_FALSE(r);
    // Data that contradicts its declared size is the package's fault, not a disk failure.
    EXPECT_TRUE(r.error().is(VaultError::Kind::Integrity)) << r.error().message();
    EXPECT_NE(r.error().message().find("longer than declared"), std::string::npos);
    const std::string id = text::blake3_hex(big);
    EXPECT_FALSE(
        fs::exists(dir_ / "dest" / "d.vault.blobs" / id.substr(0, 2) / (id + ".tmp-restore")));
  }
  // A truncated archive has no end record.
  {
    const fs::path good = dir_ / "good.zip";
    write_zip(good, package(good_manifest()));
    const std::string bytes = read_file(good);
    // The end record is the last thing in a ZIP file, so the first half of the file cannot contain
    // it.
    std::ofstream(dir_ / "cut.zip", std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    auto r = import_backup_package(dir_ / "cut.zip", dir_ / "dest" / "d.vault");
    EXPECT_EQ(reason(r), p + "end of central directory not found");
    // The end record is at least 22 bytes long, so cutting 10 leaves its start in place but not
    // all of it. Only the prefix of the reason is compared, as the exact complaint is not the
    // point.
    std::ofstream(dir_ / "tail-cut.zip", std::ios::binary) << bytes.substr(0, bytes.size() - 10);
    EXPECT_TRUE(reason(import_backup_package(dir_ / "tail-cut.zip", dir_ / "dest" / "d.vault"))
                    .starts_with(p));
  }
  // Encrypted entries and unknown methods cannot be opened.
  {
    const fs::path enc = dir_ / "enc.zip";
    write_zip(enc, package(good_manifest()));
    // Offset 8 holds the flags; 0x0009 sets bit 0, which marks an encrypted entry, and bit 3. The
    // data itself is not encrypted, so the refusal comes from the flag.
    patch(enc, "snapshot.db", 8, 0x0009, 2);
    EXPECT_EQ(reason(import_backup_package(enc, dir_ / "dest" / "d.vault")),
              p + "encrypted entries are not supported");
    const fs::path method = dir_ / "method.zip";
    write_zip(method, package(good_manifest()));
    // Offset 10 holds the compression method. The number is repeated in the error text, so a
    // change here must also be made in the expected reason.
    patch(method, "snapshot.db", 10, 14, 2);
    EXPECT_EQ(reason(import_backup_package(method, dir_ / "dest" / "d.vault")),
              p + "unsupported compression method 14");
  }
  auto missing = import_backup_package(dir_ / "none.zip", dir_ / "dest" / "d.vault");
  ASSERT_FALSE(missing);
  // A package that cannot be opened is an I/O error; the integrity kind is for packages that could
  // be read and are wrong.
  EXPECT_TRUE(missing.error().is(VaultError::Kind::Io));
}

TEST_F(ImportTest, TooManyEntries) {
  std::vector<Entry> entries = package(good_manifest());
  // Counting starts at 2, after the manifest and the snapshot. The numbers keep the names
  // distinct, which ZipWriter insists on, and the entries are empty and stored to keep the archive
  // small. None of the names is a blob id, so the walk stops at "blobs/2".
  for (std::size_t i = entries.size(); i < kEntryCountLimit; ++i) {
    entries.push_back({"blobs/" + std::to_string(i), "", ZipMethod::Store});
  }
  ASSERT_EQ(entries.size(), kEntryCountLimit);
  // 100,000 entries are walked (and the first odd name refused); one more is refused up front.
  EXPECT_EQ(reason(import(entries)), "invalid backup package: unexpected entry");
  entries.push_back({"one-more", "", ZipMethod::Store});
  // The import before this one may have written the snapshot, so the folder is emptied to show
  // that the refusal by count writes nothing at all.
  fs::remove_all(dir_ / "dest");
  fs::create_directories(dir_ / "dest");
  EXPECT_EQ(reason(import(entries)), "invalid backup package: too many entries");
  EXPECT_TRUE(fs::is_empty(dir_ / "dest"));
}

TEST_F(ImportTest, RestoreLeavesNothingAtTheTargetOnFailure) {
  const std::string content = "genuine blob content";
  const fs::path target = dir_ / "target" / "t.vault";
  fs::create_directories(target.parent_path());
  std::vector<std::pair<std::string, std::vector<Entry>>> hostile{
      {"traversal", package(good_manifest(), {{"../../evil", "x"}})},
      {"lying digest", package(good_manifest(), {{blob_name(content), "other bytes"}})},
      {"wrong vault id", package(good_manifest("not-the-snapshot-id"))},
      {"missing blob",
       [&] {
         // The snapshot references a blob the package does not carry.
         auto conn = sqlite::Connection::open(dir_ / "seed.vault", sqlite::open_flags::kReadWrite);
         // The three rows build on each other: a session, a message in it, and an attachment whose
         // pdf_hash is the blob that will be missing.
         EXPECT_TRUE(
             conn->execute("INSERT INTO chat_session(id, title, created_at, updated_at) VALUES "
                           "('s','t','n','n')"));
         EXPECT_TRUE(conn->execute(
             "INSERT INTO chat_message(id, session_id, ordinal, role, content, created_at) VALUES "
             "('m','s',0,'user','c','n')"));
         EXPECT_TRUE(conn->execute(
             "INSERT INTO chat_document_attachment(id, message_id, ordinal, document_id, title, "
             "summary, context, created_at, pdf_hash) VALUES ('a','m',0,'d','t','s','c','n',?1)",
             text::blake3_hex(content)));
         // Closed before the file is read back, so that the new rows are in the main database file
         // and not still in a write-ahead log beside it.
         conn->close();
         // Reads the file again instead of using package(), whose snapshot was taken before these
         // rows existed. The id matches the snapshot here, so the missing blob is the only reason
         // left to refuse.
         std::vector<Entry> e{{"manifest.json", good_manifest("test-vault")},
                              {"snapshot.db", read_file(dir_ / "seed.vault")}};
         return e;
       }()},
  };
  for (const auto& [what, entries] : hostile) {
    const fs::path pkg = dir_ / "hostile.zip";
    write_zip(pkg, entries);
    auto r = restore_backup_as_new_vault(pkg, target);
    ASSERT_FALSE(r) << what;
    EXPECT_TRUE(fs::is_empty(target.parent_path())) << what << ": " << r.error().message();
    for (const auto& left : fs::directory_iterator(target.parent_path())) {
      ADD_FAILURE() << what << " left " << left.path();
      // Clears what one case left, after reporting it by name, so that it does not make the
      // following cases fail too.
      fs::remove_all(left.path());
    }
  }
  // The same package with the blob present restores.
  const fs::path ok = dir_ / "ok.zip";
  // seed.vault still holds the rows added above, so this package differs from the refused one only
  // by the blob. That shows the refusal was about the blob and not about the rows.
  write_zip(ok, {{"manifest.json", good_manifest("test-vault")},
                 {"snapshot.db", read_file(dir_ / "seed.vault")},
                 {blob_name(content), content}});
  auto r = restore_backup_as_new_vault(ok, target);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(fs::exists(target));
}

TEST(RestoreHelpers, MissingBlobsHashesAndStagedRemoval) {
  TempDir dir;
  const fs::path blobs = dir / "x.vault.blobs";
  const std::string present = text::blake3_hex(std::string_view("present"));
  const std::string absent = text::blake3_hex(std::string_view("absent"));
  dir.write("x.vault.blobs/" + present.substr(0, 2) + "/" + present + ".blob", "present");
  EXPECT_EQ(find_missing_blob(blobs, {}), std::nullopt);
  // Two of the three ids have no file; only the first one found missing is returned.
  EXPECT_EQ(find_missing_blob(blobs, {present, absent, "zz"}), absent);
  // An id of 63 characters is one short of a real one and is reported as missing, not skipped, so
  // a malformed reference in a snapshot cannot pass unnoticed.
  EXPECT_EQ(find_missing_blob(blobs, {present, std::string(63, 'a')}), std::string(63, 'a'));
  EXPECT_EQ(find_missing_blob(blobs, {present}), std::nullopt);

  const fs::path f = dir.write("h.bin", random_bytes(200000, 9));
  auto h = hash_file_blake3(::open(f.c_str(), O_RDONLY));
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, text::blake3_hex(read_file(f)));

  // Neither path exists, and the call must simply return: a failed restore may have to clean up
  // before anything was written.
  remove_staged_vault(dir / "nothing.vault", dir / "nothing.vault.blobs");
  dir.write("x.vault", "db");
  remove_staged_vault(dir / "x.vault", blobs);
  EXPECT_FALSE(fs::exists(dir / "x.vault"));
  EXPECT_FALSE(fs::exists(blobs));
}

}  // namespace
}  // namespace lorvex::backup
