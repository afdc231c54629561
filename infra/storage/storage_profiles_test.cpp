// Storage profiles: the input's two JSON forms, the normalisation rule, the one-default rule,
// the listed records, save and delete with their secrets (and what a failed save leaves), and
// the profile test against a loopback bucket.
#include "infra/storage/storage_profiles.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "infra/testing/fake_bucket_fixture.h"
#include "infra/testing/storage_services_fixture.h"

namespace lorvex::storage {
namespace {

using json = nlohmann::json;
using config::StorageProviderKind;
using Kind = StorageFailure::Kind;
using test::ServicesFixture;

// Builds an input that passes normalisation as it stands: no id, so a save creates a profile, and
// a host-only endpoint that needs no region. Tests spoil or change one field at a time, so a
// refusal can be traced to that field.
StorageProfileInput input(std::string name, std::string bucket = "media") {
  StorageProfileInput in;
  in.name = std::move(name);
  in.provider = StorageProviderKind::AliyunOss;
  in.endpoint = "oss-cn-hangzhou.bucket.test";
  in.bucket = std::move(bucket);
  in.access_key_id = "LTAIFAKE";
  return in;
}

TEST(StorageProfileInputDecoding, ObjectAndArrayForms) {
  // A null `id` and a null `rootPrefix` read as not given, and the missing `endpoint` reads as an
  // empty text. Only the later normalisation decides whether an empty endpoint will do.
  const json object = {{"id", nullptr},        {"name", "n"},          {"provider", "aws_s3"},
                       {"bucket", "b"},        {"accessKeyId", "k"},   {"isDefault", true},
                       {"unknownKey", {1, 2}}, {"rootPrefix", nullptr}};
  auto decoded = decode_storage_profile_input(object);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_FALSE(decoded->id);
  EXPECT_EQ(decoded->provider, StorageProviderKind::AwsS3);
  EXPECT_TRUE(decoded->is_default);
  EXPECT_EQ(decoded->endpoint, "");

  // Seven values are the shortest accepted array. The order is id, name, provider, endpoint,
  // region, bucket, access key, so "r" is the region and "b" the bucket. The flags after them keep
  // their defaults.
  auto array =
      decode_storage_profile_input(json::array({"id-1", "n", "aliyun_oss", "e", "r", "b", "k"}));
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->id, "id-1");
  EXPECT_EQ(array->region, "r");
  EXPECT_FALSE(array->is_default);

  struct Refused {
    const char* name;
    json value;
    // Only the start of the error is compared, so text that follows the reason may change without
    // breaking the row.
    const char* reason;
  };
  // Null is refused for `isDefault` although optional fields accept it, because a flag has no "not
  // given" value once its key is present. Six and twelve values lie just outside the accepted
  // lengths of seven to eleven.
  const Refused refused[] = {
      {"no bucket",
       {{"name", "n"}, {"provider", "aws_s3"}, {"accessKeyId", "k"}},
       "missing field `bucket`"},
      {"an unknown provider",
       {{"name", "n"}, {"provider", "minio"}, {"bucket", "b"}, {"accessKeyId", "k"}},
       "unknown provider `minio`"},
      {"a null default",
       {{"name", "n"},
        {"provider", "aws_s3"},
        {"bucket", "b"},
        {"accessKeyId", "k"},
        {"isDefault", nullptr}},
       "invalid type: null"},
      {"a number for a text",
       {{"name", 3}, {"provider", "aws_s3"}, {"bucket", "b"}, {"accessKeyId", "k"}},
       "invalid type for `name`"},
      {"six values", json::array({nullptr, "n", "aws_s3", "", "", "b"}), "invalid length 6"},
      {"twelve values",
       json::array({nullptr, "n", "aws_s3", "", "", "b", "k", nullptr, nullptr, false, false, 1}),
       "invalid length 12"},
      {"a text", "profile", "invalid type"},
  };
  for (const Refused& r : refused) {
    auto d = decode_storage_profile_input(r.value);
    // The assertion ends the test on an accepted value, since `error()` may not be read when the
    // result holds a profile.
    ASSERT_FALSE(d) << r.name;
    EXPECT_TRUE(d.error().starts_with(r.reason)) << r.name << ": " << d.error();
  }
}

TEST(StorageProfileNormalisation, FieldsBucketsPrefixesAndRefusals) {
  struct Case {
    const char* name;
    StorageProfileInput in;
    bool ok;
    // A row that stops after `ok` expects the bucket "media" and no root prefix, so accepted rows
    // spell out only what differs.
    std::string bucket = "media";
    std::optional<std::string> root = std::nullopt;
  };
  // Takes the input by value, changes that copy and hands it back, so a row can adjust a field
  // inside the table without affecting other rows.
  const auto with = [](StorageProfileInput in, auto change) {
    change(in);
    return in;
  };
  // "media/photos/2026/" splits at its first slash into "media" and "photos/2026/", and the end
  // slash is then stripped. A given prefix replaces the split one, but the bucket is still cut to
  // "media". Blanks go before slashes and are not trimmed again: "/ a//b /" becomes " a//b ",
  // while " /x/ " becomes "x". " /media" has nothing before its slash once trimmed, so no bucket
  // is left.
  const Case cases[] = {
      {"a prefix after the bucket", input("n", "media/photos/2026/"), true, "media", "photos/2026"},
      {"a given prefix wins",
       with(input("n", "media/first"), [](auto& i) { i.root_prefix = " /x/ "; }), true, "media",
       "x"},
      {"a blank given prefix does not",
       with(input("n", "media/first"), [](auto& i) { i.root_prefix = "  "; }), true, "media",
       "first"},
      {"a bucket ending in its slash", input("n", "media/"), true},
      {"a prefix of slashes", with(input("n"), [](auto& i) { i.root_prefix = "///"; }), true},
      {"inner slashes and blanks stay",
       with(input("n"), [](auto& i) { i.root_prefix = "/ a//b /"; }), true, "media", " a//b "},
      {"a bucket that begins with a blank and a slash", input("n", " /media"), false},
      {"a blank name", input("  "), false},
      {"a public base without a scheme",
       with(input("n"), [](auto& i) { i.public_base_url = "cdn.example.com"; }), false},
      {"a public base in capitals",
       with(input("n"), [](auto& i) { i.public_base_url = "HTTPS://cdn.example.com"; }), false},
      {"an s3 profile without endpoint and region",
       with(input("n"),
            [](auto& i) {
              i.provider = StorageProviderKind::AwsS3;
              i.endpoint = "";
            }),
       false},
      {"the same with a region",
       with(input("n"),
            [](auto& i) {
              // Differs from the row above only by the region: an S3 profile may leave its
              // endpoint empty when it names a region.
              i.provider = StorageProviderKind::AwsS3;
              i.endpoint = "";
              i.region = "eu-west-1";
            }),
       true},
      {"an endpoint with scheme, port and path",
       with(input("n"), [](auto& i) { i.endpoint = "https://oss.example.com:8443/p"; }), true},
      {"an endpoint host with an underscore",
       with(input("n"), [](auto& i) { i.endpoint = "oss_x.example.com"; }), false},
      {"an oss endpoint of only a scheme",
       with(input("n"), [](auto& i) { i.endpoint = "https://"; }), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = normalize_storage_profile_input(c.in);
    ASSERT_EQ(p.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(p.error().kind, Kind::InvalidInput);
      // A refused input has no profile, so the field checks below would read a value that does not
      // exist.
      continue;
    }
    EXPECT_EQ(p->bucket, c.bucket);
    EXPECT_EQ(p->root_prefix, c.root);
  }
  StorageProfileInput padded = input("  Work  ");
  padded.id = "  ";
  padded.public_base_url = " https://cdn.example.com/ ";
  auto p = normalize_storage_profile_input(padded);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->id, "");  // a blank id is a new profile
  EXPECT_EQ(p->name, "Work");
  EXPECT_EQ(p->public_base_url, "https://cdn.example.com/");
  // A blank public base counts as not given. It must become none before the URL check, which would
  // otherwise refuse it as it refuses a base without a scheme.
  padded.public_base_url = "   ";
  EXPECT_FALSE(normalize_storage_profile_input(padded)->public_base_url);
}

TEST(StorageProfileDefaults, ExactlyOneDefault) {
  // Sets the flags on otherwise empty profiles, repairs them and reads the flags back in the same
  // order. In {false, true, true} the second profile is the first flagged one, so it stays and the
  // third is cleared. An empty list must stay empty.
  const auto flags = [](std::vector<bool> in) {
    std::vector<config::StorageProfile> profiles(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) profiles[i].is_default = in[i];
    repair_default_profile(profiles);
    std::vector<bool> out;
    for (const auto& p : profiles) out.push_back(p.is_default);
    return out;
  };
  EXPECT_EQ(flags({false, true, true}), (std::vector<bool>{false, true, false}));
  EXPECT_EQ(flags({false, false}), (std::vector<bool>{true, false}));
  EXPECT_EQ(flags({}), std::vector<bool>{});
}

class StorageProfileStore : public ::testing::Test {
 protected:
  StorageResult<std::vector<StorageProfileItem>> save(const StorageProfileInput& in,
                                                      std::optional<std::string_view> secret) {
    return save_storage_profile(fx_.services(), in, secret);
  }
  // The secret is derived from the name, so profile "A" holds "secret-A" and later checks can tell
  // whose secret they see. The id is read from the last item, which relies on a save appending a
  // new profile to the list. A failed save is recorded and gives an empty id.
  std::string create(const std::string& name, bool is_default = false) {
    StorageProfileInput in = input(name);
    in.is_default = is_default;
    auto items = save(in, "secret-" + name);
    EXPECT_TRUE(items);
    return items ? items->back().profile.id : std::string();
  }
  // An update that changes nothing until the test alters a field. The endpoint is copied from the
  // stored profile because a differing one would need confirmation, and the flag because a false
  // one would take the default away. `id` must belong to a stored profile, as the pointer is used
  // at once.
  StorageProfileInput edit(const std::string& id) {
    const config::StorageProfile* p = profile_with_id(fx_.config, id);
    StorageProfileInput in = input(p->name);
    in.id = id;
    in.endpoint = p->endpoint;
    in.is_default = p->is_default;
    return in;
  }
  // Reads the flags from the fixture's configuration and not from a service's answer, so it shows
  // what was really saved.
  std::vector<bool> defaults() const {
    std::vector<bool> out;
    for (const auto& p : fx_.config.storage.profiles) out.push_back(p.is_default);
    return out;
  }
  // GoogleTest builds a new test object for each test, so the save count, the secrets and the
  // failure switches start afresh.
  ServicesFixture fx_;
};

TEST_F(StorageProfileStore, CreationIdsDefaultsAndSecrets) {
  for (std::optional<std::string_view> none :
       {std::optional<std::string_view>(), std::optional<std::string_view>("   ")}) {
    EXPECT_EQ(save(input("A"), none).error().kind, Kind::SecretRequired);
  }
  // The refusal has to come before both writes: no file save was counted and the secret store is
  // still empty.
  EXPECT_EQ(fx_.saves, 0);
  EXPECT_EQ(fx_.backend->size(), 0u);

  const std::string a = create("A");
  const std::string b = create("B");
  // A UUID in text form has 32 hex digits and 4 hyphens.
  EXPECT_EQ(a.size(), 36u);
  EXPECT_NE(a, b);
  EXPECT_EQ(defaults(), (std::vector<bool>{true, false}));  // the first profile is the default
  EXPECT_EQ(fx_.secret_of(a), "secret-A");
  const std::string c = create("C", true);
  // The one-default rule alone would not give this. On {true, false, true} it keeps the first
  // flagged profile, A, so the save must clear the other flags when the saved profile asks to be
  // the default.
  EXPECT_EQ(defaults(), (std::vector<bool>{false, false, true}));
  // Clearing the only default's flag makes the first profile the default again.
  StorageProfileInput off = edit(c);
  off.is_default = false;
  ASSERT_TRUE(save(off, std::nullopt));
  EXPECT_EQ(defaults(), (std::vector<bool>{true, false, false}));
  // A save without a secret keeps the stored one.
  auto listed = save(edit(b), std::nullopt);
  ASSERT_TRUE(listed);
  EXPECT_TRUE((*listed)[1].has_secret);
  EXPECT_EQ(fx_.secret_of(b), "secret-B");
  // A typed secret is stored trimmed.
  ASSERT_TRUE(save(edit(b), "  new-b  "));
  EXPECT_EQ(fx_.secret_of(b), "new-b");
}

TEST_F(StorageProfileStore, EndpointChangesNamesAndUnknownIds) {
  const std::string a = create("Alpha");
  create("Beta");
  struct Case {
    const char* name;
    std::string endpoint;
    bool confirmed;
    std::optional<Kind> refused;
  };
  // The rows run in order on the same profile. The confirmed change comes last because it replaces
  // the stored endpoint the others are compared with.
  const Case cases[] = {
      {"surrounding blanks are no change", "  oss-cn-hangzhou.bucket.test ", false, std::nullopt},
      {"a trailing slash is a change", "oss-cn-hangzhou.bucket.test/", false,
       Kind::EndpointChangeUnconfirmed},
      {"letter case is a change", "OSS-cn-hangzhou.bucket.test", false,
       Kind::EndpointChangeUnconfirmed},
      {"a confirmed change", "oss-cn-shanghai.bucket.test", true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy is needed, because a save may replace the profile this text belongs to.
    const std::string before = profile_with_id(fx_.config, a)->endpoint;
    StorageProfileInput in = edit(a);
    in.endpoint = c.endpoint;
    in.endpoint_change_confirmed = c.confirmed;
    auto saved = save(in, std::nullopt);
    if (c.refused) {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().kind, *c.refused);
      EXPECT_EQ(profile_with_id(fx_.config, a)->endpoint, before);
    } else {
      ASSERT_TRUE(saved);
    }
  }
  EXPECT_EQ(profile_with_id(fx_.config, a)->endpoint, "oss-cn-shanghai.bucket.test");
  EXPECT_EQ(fx_.secret_of(a), "secret-Alpha");  // kept through the confirmed change

  // "BETA" clashes with the stored "Beta" because names are compared without regard to letter
  // case. An update leaves its own profile out of that comparison, which the rename to "ALPHA"
  // below relies on.
  EXPECT_EQ(save(input("BETA"), "s").error().kind, Kind::NameDuplicate);
  StorageProfileInput renamed = edit(a);
  renamed.name = "ALPHA";  // its own name in other letter case
  ASSERT_TRUE(save(renamed, std::nullopt));
  StorageProfileInput unknown = input("Gamma");
  // The name is free and a secret is given, so the unknown id is the only reason left to refuse.
  // It must not be taken for a new profile: the count stays at two.
  unknown.id = "no-such-id";
  EXPECT_EQ(save(unknown, "s").error().kind, Kind::ProfileNotFound);
  EXPECT_EQ(fx_.config.storage.profiles.size(), 2u);
}

TEST_F(StorageProfileStore, AFailedSaveLeavesTheStoreAsItWas) {
  const std::string a = create("A");
  // From here the secret is written but the file save after it fails, so the save has to undo the
  // secret: remove it for a new profile, put the old value back for an existing one.
  fx_.fail_save = true;
  EXPECT_EQ(save(input("B"), "secret-b").error().kind, Kind::ConfigSave);
  EXPECT_EQ(fx_.backend->size(), 1u);  // the new profile's secret is gone again
  EXPECT_EQ(save(edit(a), "replacement").error().kind, Kind::ConfigSave);
  EXPECT_EQ(fx_.secret_of(a), "secret-A");
  fx_.fail_save = false;

  // Now the secret write itself fails, which must end the save before the file is touched.
  fx_.backend->fail_writes = true;
  EXPECT_EQ(save(edit(a), "replacement").error().kind, Kind::KeychainUnavailable);
  fx_.backend->fail_writes = false;
  // Only the creation of A counts: the two failed saves add nothing, and the failed secret write
  // never reached a file save.
  EXPECT_EQ(fx_.saves, 1);
}

TEST_F(StorageProfileStore, ListingAndDeletion) {
  const std::string a = create("A");
  const std::string b = create("B");
  const std::string c = create("C");
  fx_.store_secret(b, "   ");
  fx_.store_secret(c, "op://vault/item/field");  // the tool is missing: no usable secret
  auto listed = list_storage_profiles(fx_.services());
  ASSERT_TRUE(listed);
  std::vector<bool> usable;
  for (const auto& item : *listed) usable.push_back(item.has_secret);
  EXPECT_EQ(usable, (std::vector<bool>{true, false, false}));
  fx_.backend->fail_reads = true;
  // An unreadable secret store does not fail the listing. A, which had a usable secret a moment
  // ago, is listed as having none.
  EXPECT_FALSE(list_storage_profiles(fx_.services())->front().has_secret);
  fx_.backend->fail_reads = false;

  // Unlike a typed name, an id to delete is not trimmed, so the leading blank makes it unknown.
  EXPECT_EQ(delete_storage_profile(fx_.services(), " " + a).error().kind, Kind::ProfileNotFound);
  fx_.fail_save = true;
  EXPECT_EQ(delete_storage_profile(fx_.services(), a).error().kind, Kind::ConfigSave);
  // The secret may go only after the file is saved. In the other order a failed save would leave a
  // profile whose secret is lost.
  EXPECT_EQ(fx_.secret_of(a), "secret-A");
  fx_.fail_save = false;
  auto left = delete_storage_profile(fx_.services(), a);  // the default goes
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 2u);
  // Removing A took the only default flag away, so the repair gives it to B, now first in the
  // list.
  EXPECT_TRUE((*left)[0].profile.is_default);
  EXPECT_FALSE(fx_.secret_of(a));
  ASSERT_TRUE(delete_storage_profile(fx_.services(), b));
  EXPECT_TRUE(delete_storage_profile(fx_.services(), c)->empty());
}

// The profile test against a loopback bucket; the bucket checks the signature of every request.
class StorageProfileTest : public ::testing::Test {
 protected:
  StorageProfileTest() {
    lorvex::testing::FakeBucket::Options o;
    // The host is the bucket name put before the endpoint. The second host lets a request for the
    // changed endpoint arrive, so the test can see where it was sent.
    o.hosts = {"media.oss-cn-hangzhou.bucket.test", "media.oss-cn-shanghai.bucket.test"};
    bucket_.emplace(o);
  }
  StorageResult<ProfileTestResult> run(const StorageProfileInput& in,
                                       std::optional<std::string_view> secret) {
    return test_storage_profile(fx_.services(), in, secret);
  }
  ServicesFixture fx_;
  std::optional<lorvex::testing::FakeBucket> bucket_;
};

TEST_F(StorageProfileTest, SecretsEndpointsAndAnswers) {
  const std::string secret = bucket_->options().secret;
  // A new profile needs a typed secret; nothing is read or sent without one.
  EXPECT_EQ(run(input("n"), "  ").error().kind, Kind::SecretRequired);
  // The missing secret is noticed before the configuration is loaded.
  EXPECT_EQ(fx_.loads, 0);
  EXPECT_EQ(bucket_->request_count(), 0u);
  StorageProfileInput bad_name = input(" ");
  // The secret is missing here too, so this also fixes the order: the input is checked before the
  // secret.
  EXPECT_EQ(run(bad_name, std::nullopt).error().kind, Kind::InvalidInput);

  auto ok = run(input("n", "media/team/photos"), "  " + secret + " ");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->ok) << ok->error.value_or("");
  // The root "team/photos" is sent with an end slash, so keys under "team/photos2/" do not match.
  // The typed secret's blanks were trimmed, or the signature would have been refused.
  EXPECT_EQ(bucket_->requests().back().target,
            "/?delimiter=%2F&list-type=2&max-keys=1&prefix=team%2Fphotos%2F");
  // A refusal by the bucket is an answer with `ok` false, not a failed call. Failures are kept for
  // cases where no test could be made.
  auto wrong = run(input("n"), "not-the-secret");
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(wrong->ok);
  EXPECT_TRUE(wrong->error->starts_with("storage error 403 SignatureDoesNotMatch"))
      << *wrong->error;

  // A saved profile uses its stored secret, but only for its stored endpoint.
  auto saved = save_storage_profile(fx_.services(), input("Saved"), secret);
  ASSERT_TRUE(saved);
  StorageProfileInput stored = input("Saved");
  stored.id = saved->front().profile.id;
  auto with_stored = run(stored, std::nullopt);
  ASSERT_TRUE(with_stored);
  EXPECT_TRUE(with_stored->ok) << with_stored->error.value_or("");
  // Taken before the refused test, so that an equal count afterwards proves that nothing was
  // signed and sent.
  const std::size_t sent = bucket_->request_count();
  stored.endpoint = "oss-cn-shanghai.bucket.test";
  EXPECT_EQ(run(stored, std::nullopt).error().kind, Kind::EndpointChangeUnconfirmed);
  EXPECT_EQ(bucket_->request_count(), sent);
  stored.endpoint_change_confirmed = true;
  auto moved = run(stored, std::nullopt);  // signed for the other region, so refused there
  ASSERT_TRUE(moved);
  EXPECT_FALSE(moved->ok);
  EXPECT_EQ(bucket_->requests().back().header("host"), "media.oss-cn-shanghai.bucket.test");
  StorageProfileInput gone = input("Gone");
  gone.id = "no-such-profile";
  EXPECT_EQ(run(gone, std::nullopt).error().kind, Kind::ProfileNotFound);
  fx_.backend->fail_reads = true;
  // The endpoint change is still confirmed in `stored`, so the check gets as far as reading the
  // secret.
  EXPECT_EQ(run(stored, std::nullopt).error().kind, Kind::KeychainUnavailable);
  fx_.backend->fail_reads = false;

  // The proxy comes from the configuration, so a malformed one shows up in the answer's text even
  // for a new profile with a good secret.
  fx_.config.network.proxy = "not a proxy";
  auto proxied = run(input("n"), secret);
  ASSERT_TRUE(proxied);
  EXPECT_FALSE(proxied->ok);
  EXPECT_TRUE(proxied->error->starts_with("storage profile invalid: ")) << *proxied->error;
  fx_.fail_load = true;
  // A typed secret does not spare the load, since the network settings are needed as well.
  EXPECT_EQ(run(input("n"), secret).error().kind, Kind::ConfigLoad);
  EXPECT_EQ(bucket_->refused_signatures(), 2u);  // the wrong secret's and the other region's
}

}  // namespace
}  // namespace lorvex::storage
