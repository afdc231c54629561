// `data_image_save` end to end: record images served by a loopback server under test host names
// (routed on the standard port, resolved through the driver's fetch network), the scripted save
// dialog, and the file written where it answers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "gui/testing/headless_driver.h"
#include "infra/dataset/dataset_records.h"
#include "infra/web_search/page_fetcher.h"
#include "testing/http_server.h"
#include "testing/tls_front.h"

namespace lorvex::gui {
namespace {

using nlohmann::json;
using testing::HeadlessDriver;

// The tests run the command through a headless driver against a loopback server that looks up each
// request target in a map of pages. The fetch network from `test_network` sends the two image
// hosts to that server and relaxes the address rule just enough to let loopback through. Pages and
// dialog answers have to be in place before a call, because the command fetches and then asks the
// dialog within that one call. The naming test needs no server and checks the helper functions
// directly.
struct ImageSites {
  struct Page {
    int status;
    std::string body;
    ::lorvex::testing::HeaderList headers;
  };
  // Taken by both the reply handler and `put`. It and the map are declared before the server, so
  // they exist before the handler can run and outlive the server on destruction.
  std::mutex mutex;
  std::map<std::string, Page> pages;
  ::lorvex::testing::HttpServer server{[this](const ::lorvex::testing::RecordedRequest& r,
                                              ::lorvex::testing::HttpResponseWriter& w) {
    // A target that was never put gets this 404. The page is copied out under the lock, so the
    // reply is sent without holding it.
    Page p{404, "missing", {}};
    {
      std::lock_guard lock(mutex);
      if (auto it = pages.find(r.target); it != pages.end()) p = it->second;
    }
    w.reply(p.status, p.body, p.headers);
  }};
  ::lorvex::testing::PlainHostRoute route{{"img.test", "cdn.test"}, server.port()};
  void put(std::string path, int status, std::string body, ::lorvex::testing::HeaderList headers) {
    std::lock_guard lock(mutex);
    pages[std::move(path)] = {status, std::move(body), std::move(headers)};
  }
};

std::shared_ptr<const web_search::FetchNetwork> test_network() {
  auto net = std::make_shared<web_search::FetchNetwork>();
  net->resolver = [](const std::string& host,
                     std::uint16_t) -> std::expected<std::vector<helpers::IpAddress>, std::string> {
    if (host == "img.test" || host == "cdn.test")
      return std::vector{helpers::IpAddress::from_v4(0x7F000001)};
    if (host == "inward.test") return std::vector{helpers::IpAddress::from_v4(0x0A000001)};
    return std::unexpected("unknown host");
  };
  // Loopback is added to the public addresses because the pages are served from this machine.
  // Private ranges stay refused, which the inward redirect relies on.
  net->address_allowed = [](const helpers::IpAddress& ip) {
    return helpers::is_public_address(ip) ||
           helpers::address_scope(ip) == helpers::AddressScope::loopback;
  };
  // An empty optional keeps the proxy settings of the machine running the tests out of the fetch.
  net->current_proxy = [] { return std::optional<std::string>(); };
  return net;
}

// A file that can't be opened reads as an empty string, so compare with non-empty content to prove
// that a file was written.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(DataImageSave, RefusesLocalAndPrivateAddressesBeforeAnyRequest) {
  ImageSites sites;
  HeadlessDriver d(HeadlessDriver::Options{.image_fetch_network = test_network()});
  // The first two fail on the scheme and the last two have no usable http URL. The rest fail on
  // the host, where `[::1]` is tested after its brackets are removed.
  for (const char* url : {"ftp://img.test/a.png", "file:///etc/passwd", "http://localhost/a.png",
                          "http://127.0.0.1/a.png", "http://printer.local/a", "http://nas.lan/a",
                          "http://box.home.arpa/a", "http://10.1.2.3/a", "http://192.168.1.1/a",
                          "http://[::1]/a", "not a url", ""}) {
    EXPECT_TRUE(
        d.call("data_image_save", {{"url", url}, {"fileName", ""}}).rejected_with("INVALID_INPUT"))
        << url;
  }
  // The refusal has to come from the URL check alone, with neither a download nor a dialog
  // started.
  EXPECT_EQ(sites.server.request_count(), 0u);
  EXPECT_TRUE(d.shell().dialog_requests().empty());
}

TEST(DataImageSave, DownloadsAndWritesWhereTheDialogAnswers) {
  ImageSites sites;
  // The command cuts this at the semicolon and lowers its case, giving `image/png`, from which the
  // extension `png` follows.
  sites.put("/p/photo", 200, "PNG-BYTES", {{"Content-Type", "IMAGE/PNG; q=1"}});
  sites.put("/hop", 302, "", {{"Location", "http://cdn.test/p/photo"}});
  HeadlessDriver d(HeadlessDriver::Options{.image_fetch_network = test_network()});
  const auto target = d.home() / "saved.png";
  // Queued before the call, since the dialog is answered while the command runs.
  d.shell().queue_dialog_answer(std::vector<std::string>{target.string()});
  // The blanks around the URL are trimmed before parsing, and the redirect leads to a second host,
  // so both names are resolved.
  auto saved = d.call("data_image_save", {{"url", "  http://img.test/hop  "}, {"fileName", ""}});
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  EXPECT_EQ(saved.value, json({{"path", target.string()}}));
  EXPECT_EQ(read_file(target), "PNG-BYTES");
  const auto requests = d.shell().dialog_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].kind, DialogKind::save_file);
  EXPECT_EQ(requests[0].default_name, "image.png");
  EXPECT_EQ(requests[0].title, "Save image");
  ASSERT_TRUE(requests[0].filter);
  EXPECT_EQ(requests[0].filter->extensions, std::vector<std::string>{"png"});

  // Cancelled: a null path and nothing written.
  d.shell().queue_dialog_answer(std::nullopt);
  auto cancelled =
      d.call("data_image_save", {{"url", "http://img.test/p/photo"}, {"fileName", "x.png"}});
  ASSERT_TRUE(cancelled.ok);
  EXPECT_TRUE(cancelled.value["path"].is_null());

  // Not an image, a redirect inwards, a missing page: refused before the dialog.
  sites.put("/page", 200, "<html>", {{"Content-Type", "text/html"}});
  // The first host is allowed and only the redirect target is not, so this fails only if the
  // target is checked as well.
  sites.put("/inward", 302, "", {{"Location", "http://inward.test/a.png"}});
  for (const char* url :
       {"http://img.test/page", "http://img.test/inward", "http://img.test/none"}) {
    EXPECT_TRUE(d.call("data_image_save", {{"url", url}, {"fileName", ""}})
                    .rejected_with("DATA_IMAGE_SAVE_FAILED"))
        << url;
  }
  // One dialog for the saved image and one for the cancelled call; the three refusals added none.
  EXPECT_EQ(d.shell().dialog_requests().size(), 2u);
}

TEST(DataImageNames, ExtensionAndProposedName) {
  struct Case {
    const char* file_name;
    const char* media_type;
    const char* path;
    const char* extension;
    const char* proposed;
  };
  // The rows show the order of choice: the file name's own extension, then the media type, then
  // the URL path, then `png`. So `photo.JPEG` gives `jpeg` despite `image/png`, and `...report...`
  // has no extension of its own and takes `jpg` from `/d/y.jpg`.
  const Case cases[] = {
      {"", "image/png", "/x", "png", "image.png"},
      {"photo.JPEG", "image/png", "/x", "jpeg", "photo.JPEG"},
      {"a:b*c", "image/gif", "/x", "gif", "a_b_c.gif"},
      {"...report...", "", "/d/y.jpg", "jpg", "report.jpg"},
      {"", "", "/d/noext", "png", "image.png"},
      {"archive.tar.gz", "", "/", "gz", "archive.tar.gz"},
  };
  for (const Case& c : cases) {
    const auto ext = dataset::image_extension_for(c.file_name, c.media_type, c.path);
    EXPECT_EQ(ext, c.extension) << c.file_name;
    EXPECT_EQ(dataset::default_image_file_name(c.file_name, ext), c.proposed) << c.file_name;
  }
  // No dot, nothing after the dot, or a blank after it means no extension, while a name that is
  // only a dot and letters does have one.
  EXPECT_FALSE(dataset::name_extension("README"));
  EXPECT_FALSE(dataset::name_extension("photo."));
  EXPECT_FALSE(dataset::name_extension("a.b c"));
  EXPECT_EQ(dataset::name_extension(".png"), "png");
}

}  // namespace
}  // namespace lorvex::gui
