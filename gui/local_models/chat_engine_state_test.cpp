// The local chat engine's readiness refresh over a real app home with the built-in model
// catalogue, a llama library folder named by LORVEX_LLAMA_LIB_DIR and the stored performance
// profile: where the walk stops for each set of inputs.
#include "gui/local_models/chat_engine_state.h"

#include <gtest/gtest.h>

#include "infra/engine/engine_dirs.h"
#include "infra/engine/performance_profile.h"
#include "infra/llama/probed_devices.h"
#include "infra/testing/catalog_fixture.h"
#include "testing/temp_dir.h"

namespace lorvex::gui {
namespace {

namespace fs = std::filesystem;

// Runs the readiness walk once for each row of a table and compares the steps it reports with
// those expected. A row sets the state of the catalogue, the library folder, the profile text and
// the recorded device list; the loop builds these inputs before it calls the walk. This helper
// makes the profile text, and its `llama` entry alone decides whether the walk stops at the stored
// tuning.
std::string profile_text(bool with_llama) {
  engine::Profile p;
  p.version = 1;
  if (with_llama) {
    engine::LlamaBench llama;
    llama.runtime = "llama";
    llama.device = "cpu";
    llama.threads = 4;
    p.llama = llama;
  }
  return engine::serialize_performance_profile(p);
}

TEST(LocalChatEngineState, WalksTheInputsUntilOneEndsTheRefresh) {
  enum class Libraries { none, incomplete, complete };
  struct Case {
    const char* name;
    bool catalogue_readable;
    Libraries libraries;
    std::string profile;
    std::optional<std::size_t> recorded_devices;  // the probed list recorded beforehand
    ChatEngineStateWalk expected;
  };
  const std::string tuned = profile_text(true);
  const std::string untuned = profile_text(false);
  // The first three rows record two devices but expect none: the missing count shows that the walk
  // stopped early, not that the list was absent.
  const Case cases[] = {
      {"no library folder: the model status only",
       true,
       Libraries::none,
       tuned,
       2,
       {2, false, false, std::nullopt}},
      {"a folder without the core libraries",
       true,
       Libraries::incomplete,
       tuned,
       2,
       {2, false, false, std::nullopt}},
      {"a stored llama tuning ends the walk",
       true,
       Libraries::complete,
       tuned,
       2,
       {2, true, true, std::nullopt}},
      {"no tuning: the probed devices are read",
       true,
       Libraries::complete,
       untuned,
       3,
       {2, true, false, 3}},
      {"an unreadable profile counts as no tuning",
       true,
       Libraries::complete,
       "{not json",
       1,
       {2, true, false, 1}},
      {"a catalogue that cannot be read skips the status",
       false,
       Libraries::complete,
       untuned,
       0,
       {0, true, false, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    catalog::CatalogHome home;
    // With a broken catalogue both passes skip the status, giving 0 reads, but the walk still goes
    // on to the library folder.
    if (!c.catalogue_readable) home.set_models_text("{ this is not a catalogue");
    lorvex::testing::TempDir libs;
    if (c.libraries != Libraries::none) {
      std::size_t written = 0;
      for (std::string_view name : engine::kLlamaCoreLibraries) {
        // The count advances only for an incomplete folder and stops the loop at the last name, so
        // exactly one core library is missing.
        if (c.libraries == Libraries::incomplete && ++written == engine::kLlamaCoreLibraries.size())
          break;
        libs.write(std::string(name), "library bytes");
      }
    }
    // A folder that is not there stands for no library folder.
    const fs::path folder = c.libraries == Libraries::none ? libs.path() / "absent" : libs.path();
    // Declared after `home` and `libs`, so it is destroyed first, while the folder it names still
    // exists.
    catalog::ScopedEnv env({{"LORVEX_LLAMA_LIB_DIR", folder.string()}});
    // This tests for a value, not for a number above zero: the last row records an empty list and
    // expects a count of 0 rather than no count.
    if (c.recorded_devices) {
      std::vector<llama::ProbeDevice> devices(*c.recorded_devices);
      for (std::size_t i = 0; i < devices.size(); ++i)
        devices[i].key = "vulkan:" + std::to_string(i);
      llama::record_probed_llama_devices(std::move(devices));
    }
    const ChatEngineStateWalk walk = local_chat_engine_state(c.profile);
    EXPECT_EQ(walk.model_status_reads, c.expected.model_status_reads);
    EXPECT_EQ(walk.libraries_found, c.expected.libraries_found);
    EXPECT_EQ(walk.stored_tuning, c.expected.stored_tuning);
    EXPECT_EQ(walk.probed_devices, c.expected.probed_devices);
  }
}

}  // namespace
}  // namespace lorvex::gui
