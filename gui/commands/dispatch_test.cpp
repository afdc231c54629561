// The dispatcher as the page meets it: every one of the 333 names answers (a real body or the
// one COMMAND_NOT_BUILT record), the permission rule, the shell's argument texts, synchronous
// and asynchronous calls, and a body that fails abnormally.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <vector>

#include "gui/command_handler.h"
#include "gui/command_table.h"
#include "gui/commands/register_commands.h"
#include "gui/testing/headless_driver.h"
#include "infra/i18n/message_keys.h"

namespace lorvex::gui {
namespace {

using testing::CallResult;
using testing::HeadlessDriver;
using json = nlohmann::json;

// Sends commands by name through a headless driver and compares the answers, and checks the
// command table against the handler list that runs parallel to it. A call passes the permission
// rule, then the reading of its arguments, then the body; the tests look at each stage, and at
// what the caller gets when a body throws. Two tests replace bodies, one by installing a changed
// handler list and one by overriding single commands, each in a driver of its own so that the
// others keep the real ones.
TEST(Dispatch, EveryCommandNameAnswers) {
  HeadlessDriver d;
  int built = 0, not_built = 0;
  for (const CommandSpec& spec : command_table()) {
    if (d.dispatcher().is_built(spec.name)) {
      ++built;
      continue;  // their own tests call them with real arguments
    }
    // Each declared key gets a value, because a missing required key would be answered before the
    // not-built record.
    json args = json::object();
    for (const ArgSpec& a : spec.args()) args[std::string(a.key)] = "x";
    CallResult r = d.call(spec.name, args);
    // Stops at the first wrong answer and prints the command with what it returned.
    ASSERT_TRUE(r.rejected_with("COMMAND_NOT_BUILT")) << spec.name << " " << r.value.dump();
    EXPECT_EQ(r.value["params"]["command"], spec.name);
    EXPECT_EQ(r.value["retryable"], false);
    EXPECT_EQ(r.value["message_key"], "backend.error.command_not_built");
    ++not_built;
  }
  // The sum fixes the number of rows in the table, whatever their state; the check at the end of
  // the test requires that all of them are built.
  EXPECT_EQ(built + not_built, 333);
  // The totals say only that something is missing. The lists from here on print the name, so a
  // command that loses its handler is found at once.
  for (const char* name :
       {"vault_init", "vault_open", "vault_close", "vault_check", "vault_get_status", "pick_path",
        "pick_paths", "reveal_path", "open_external_url", "app_exit", "i18n_get", "i18n_set",
        "theme_set", "settings_get", "settings_patch", "settings_save",
        "settings_reveal_server_app_key"}) {
    EXPECT_TRUE(d.dispatcher().is_built(name)) << name;
  }
  // The skill and update commands.
  const char* const skill_and_update[] = {
      "skill_list",          "skill_get_template", "skill_custom_create", "skill_custom_update",
      "skill_custom_delete", "update_check",       "update_apply"};
  for (const char* name : skill_and_update) {
    EXPECT_TRUE(d.dispatcher().is_built(name)) << name;
  }
  // The shell commands, every vault and maintenance command and every document command.
  for (const CommandSpec& spec : command_table()) {
    // Chosen by family, so a row added to one of these families later is held to the same rule
    // without a change here.
    if (spec.family == CommandFamily::Shell || spec.family == CommandFamily::Vault ||
        spec.family == CommandFamily::Documents) {
      EXPECT_TRUE(d.dispatcher().is_built(spec.name)) << spec.name;
    }
  }
  // The classification, OCR and cleaning commands, and every editor, template and cover command.
  for (const CommandSpec& spec : command_table()) {
    if (spec.family == CommandFamily::Classification || spec.family == CommandFamily::Editor) {
      EXPECT_TRUE(d.dispatcher().is_built(spec.name)) << spec.name;
    }
  }
  // The local category commands and the cover commands.
  for (const char* name :
       {"categories_list", "categories_create", "categories_rename", "categories_merge",
        "categories_delete", "categories_assign_uncategorized", "docs_assign_category",
        "docs_assign_category_by_name", "doc_cover_get", "doc_cover_set", "doc_cover_clear"}) {
    EXPECT_TRUE(d.dispatcher().is_built(name)) << name;
  }
  // The chat session, context, thinking, deck-template and turn checkpoint commands.
  for (const char* name : {"chat_session_create", "chat_session_update", "chat_session_list",
                           "chat_session_get", "chat_session_delete", "chat_session_set_thinking",
                           "chat_session_set_skill", "chat_compact_session", "chat_context_preview",
                           "chat_thinking_levels", "chat_deck_template_select",
                           "chat_deck_template_cancel", "chat_turn_list", "chat_turn_resume"}) {
    EXPECT_TRUE(d.dispatcher().is_built(name)) << name;
  }
  // The model, decision, retrieval and chat model status commands the chat page reads.
  for (const char* name : {"model_list_providers", "model_activate_provider", "chat_vision_route",
                           "decision_get_status", "rag_status", "rag_perf_get_config",
                           "chat_model_status", "decision_save_config", "decision_save_zaz_key",
                           "decision_save_devazuvu_key", "decision_test_connection"}) {
    EXPECT_TRUE(d.dispatcher().is_built(name)) << name;
  }
  // The local embedding and rerank model commands of the model settings page.
  for (const char* name :
       {"rag_model_catalog", "rag_model_download", "rag_model_cancel_download",
        "rag_model_activate", "rag_model_delete", "rag_local_weights_get", "rag_local_weights_save",
        "rag_model_prune_weights", "rag_reindex_failed", "rag_rerank_status",
        "rag_rerank_set_enabled", "rag_rerank_select_model", "rag_rerank_set_min_score"}) {
    EXPECT_TRUE(d.dispatcher().is_built(name)) << name;
  }
  // The chat turn commands.
  for (const char* name : {"chat_send", "chat_cancel", "chat_retry", "chat_regenerate",
                           "agent_delivery_cancel", "agent_delivery_retry"}) {
    EXPECT_TRUE(d.dispatcher().is_built(name)) << name;
  }
  // The agent task commands.
  for (const CommandSpec& spec : command_table()) {
    // Chosen by the start of the name rather than by family, so the check follows the naming of
    // the rows.
    if (spec.name.starts_with("agent_task_")) {
      EXPECT_TRUE(d.dispatcher().is_built(spec.name)) << spec.name;
    }
  }
  // The original-file commands.
  for (const char* name :
       {"chat_file_original_bytes", "document_original_bytes", "document_original_info"}) {
    EXPECT_TRUE(d.dispatcher().is_built(name)) << name;
  }
  // The draft commands of the chat's draft bar.
  for (const char* name :
       {"chat_edit_drafts", "chat_edit_draft_diff", "chat_edit_draft_replay",
        "chat_edit_draft_commit", "chat_edit_draft_discard", "chat_create_draft_view",
        "chat_create_draft_commit", "chat_create_draft_discard", "chat_delete_draft_commit",
        "chat_delete_draft_discard"}) {
    EXPECT_TRUE(d.dispatcher().is_built(name)) << name;
  }
  // The provider commands of the model settings.
  for (const char* name :
       {"model_configure_provider", "model_delete_provider", "model_disable_provider",
        "model_test_provider", "model_thinking_levels", "model_get_catalog", "model_remote_status",
        "model_pause_clean", "model_pause_ocr"}) {
    EXPECT_TRUE(d.dispatcher().is_built(name)) << name;
  }
  // The platform model commands.
  for (const CommandSpec& spec : command_table()) {
    // Also selected by prefix: a new platform command is covered as soon as its row exists.
    if (spec.name.starts_with("platform_")) {
      EXPECT_TRUE(d.dispatcher().is_built(spec.name)) << spec.name;
    }
  }
  // The performance commands.
  for (const char* name :
       {"chat_tune_cancel", "rag_gpu_probe_snapshot", "rag_gpu_probe_cancel", "rag_gpu_probe_start",
        "rag_perf_profile", "rag_perf_redetect", "rag_perf_restore_auto",
        "rag_perf_apply_recommended", "rag_gpu_optimize", "chat_engine_warmup",
        "chat_tune_redetect", "chat_gpu_device_select", "chat_engine_select",
        "chat_llama_model_select", "rag_gpu_devices", "rag_gpu_select_device"}) {
    EXPECT_TRUE(d.dispatcher().is_built(name)) << name;
  }
  // The chat staging, attachment and chat file commands.
  for (const char* name :
       {"chat_stage_attachment", "chat_stage_attachment_from_path", "chat_stage_document",
        "chat_stage_document_from_path", "chat_unstage_attachment", "chat_unstage_document",
        "chat_attachment_read", "chat_attachment_save", "chat_attachment_save_to_kb",
        "chat_file_save", "chat_file_save_to_kb", "chat_document_preview"}) {
    EXPECT_TRUE(d.dispatcher().is_built(name)) << name;
  }
  // The speech commands.
  for (const CommandSpec& spec : command_table()) {
    // A family check again, so no speech command has to be listed by name.
    if (spec.family == CommandFamily::Speech) {
      EXPECT_TRUE(d.dispatcher().is_built(spec.name)) << spec.name;
    }
  }
  // The editor's staging and file import commands.
  for (const char* name : {"editor_stage_asset", "editor_stage_asset_data", "editor_discard_staged",
                           "editor_import_file"}) {
    EXPECT_TRUE(d.dispatcher().is_built(name)) << name;
  }
  // The collaboration family.
  for (const auto& spec : command_table()) {
    // Covers the whole family; the test of failing bodies further down looks at many of the same
    // commands.
    if (spec.family == CommandFamily::Collaboration) {
      EXPECT_TRUE(d.dispatcher().is_built(spec.name)) << spec.name;
    }
  }
  // Together with the sum above this means that not_built is 0. A new row changes both numbers.
  EXPECT_EQ(built, 333);
}

// Handlers are matched to commands by position alone: handlers[i] serves table[i]. A list in
// another order would run the wrong body under a valid name, so each pair is compared by name.
TEST(Dispatch, EachRowGetsTheHandlerItsRowNames) {
  const auto table = command_table();
  const auto handlers = command_handlers();
  // Fatal, since the loop uses one index for both lists.
  ASSERT_EQ(handlers.size(), table.size());
  int built = 0;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const CommandSpec& spec = table[i];
    const CommandHandler* h = handlers[i];
    // Fatal too, as the handler is dereferenced right after.
    ASSERT_NE(h, nullptr) << spec.name;
    if (spec.built()) {
      ++built;
      EXPECT_NE(h->run, nullptr) << spec.name;
      // The handler decodes the struct of this very command.
      EXPECT_EQ(h->command, spec.name);
    } else {
      // Rows that are not built share a single handler, so the address is compared and not the
      // content.
      EXPECT_EQ(h, &not_built_handler) << spec.name;
    }
  }
  // Counts by the table's own flag, where the first test asks the dispatcher; both must come to
  // the same number.
  EXPECT_EQ(built, 333);
  // The record of a body that ends abnormally comes with the handler.
  EXPECT_EQ(handlers[static_cast<std::size_t>(find_command("vault_open") - table.data())]
                ->worker_failure_key,
            i18n::keys::backend::error::ipc_worker_failed_cc2c8c570c);
  // An empty key is allowed: this handler names no failure message of its own.
  EXPECT_TRUE(handlers[static_cast<std::size_t>(find_command("docs_view") - table.data())]
                  ->worker_failure_key.empty());
}

// Has the signature of a handler's run pointer, which takes the raw JSON and the row, so it can
// take the place of any body.
CommandResult body_that_dies(CommandContext&, const json&, const CommandSpec&) {
  throw std::runtime_error("worker died");
}

// Swaps the body of each built command for one that throws and keeps the rest of its handler, so
// the answer can come only from the failure record stored there. That shows the caller gets an
// ordinary rejection with a code, a message and a next step instead of a lost call.
TEST(Dispatch, ABodyThatDiesAnswersTheRecordItsHandlerNames) {
  namespace err = i18n::keys::backend::error;
  namespace next = i18n::keys::backend::next;
  // The views refer to string literals and key constants, which outlive the test.
  struct Case {
    std::string_view command;
    // IPC_WORKER_FAILED in nearly every row; collab_disconnect differs with IO_ERROR and has a
    // next step of its own.
    std::string_view code;
    // Commands may share a message: collab_check_all and collab_check_documents expect the same
    // key, while collab_check_articles has another.
    std::string_view message_key;
    std::string_view next_step_key;
  };
  // A failed push points to the task centre, which tracks it; the others ask for a retry.
  const Case cases[] = {
      {"vault_open", "IPC_WORKER_FAILED", err::ipc_worker_failed_cc2c8c570c,
       next::ipc_worker_failed_d59cf2be91},
      {"collab_disconnect", "IO_ERROR", err::io_error_a1ac6baaaf, next::io_error_fd9dbdc0ad},
      {"collab_connect", "IPC_WORKER_FAILED", err::ipc_worker_failed_61d27ec246,
       next::ipc_worker_failed_d59cf2be91},
      {"collab_refresh", "IPC_WORKER_FAILED", err::ipc_worker_failed_bdab126ce1,
       next::ipc_worker_failed_d59cf2be91},
      {"collab_categories", "IPC_WORKER_FAILED", err::ipc_worker_failed_a239259a36,
       next::ipc_worker_failed_d59cf2be91},
      {"collab_create_category", "IPC_WORKER_FAILED", err::ipc_worker_failed_61f1f0d8e4,
       next::ipc_worker_failed_d59cf2be91},
      {"collab_check_all", "IPC_WORKER_FAILED", err::ipc_worker_failed_08ebc6d2ea,
       next::ipc_worker_failed_d59cf2be91},
      {"collab_check_documents", "IPC_WORKER_FAILED", err::ipc_worker_failed_08ebc6d2ea,
       next::ipc_worker_failed_d59cf2be91},
      {"collab_check_articles", "IPC_WORKER_FAILED", err::ipc_worker_failed_d3d50da690,
       next::ipc_worker_failed_d59cf2be91},
      {"collab_push_preview", "IPC_WORKER_FAILED", err::ipc_worker_failed_61f1f0d8e4,
       next::ipc_worker_failed_d59cf2be91},
      {"collab_push_execute", "IPC_WORKER_FAILED", err::ipc_worker_failed_b956552e9d,
       next::ipc_worker_failed_4027dd6224},
      {"collab_execute_push_batch", "IPC_WORKER_FAILED", err::ipc_worker_failed_9a97bf8bbb,
       next::ipc_worker_failed_4027dd6224},
      {"collab_push_all", "IPC_WORKER_FAILED", err::ipc_worker_failed_6eaefa0ea5,
       next::ipc_worker_failed_4027dd6224},
      {"collab_status_all", "IPC_WORKER_FAILED", err::ipc_worker_failed_3f8a6df73c,
       next::ipc_worker_failed_d59cf2be91},
      {"collab_article_snapshot", "IPC_WORKER_FAILED", err::ipc_worker_failed_f6aedfe1c4,
       next::ipc_worker_failed_d59cf2be91},
      {"collab_article_status", "IPC_WORKER_FAILED", err::ipc_worker_failed_f6aedfe1c4,
       next::ipc_worker_failed_d59cf2be91},
      {"collab_sync_preview", "IPC_WORKER_FAILED", err::ipc_worker_failed_61f1f0d8e4,
       next::ipc_worker_failed_d59cf2be91},
      {"collab_sync_execute", "IPC_WORKER_FAILED", err::ipc_worker_failed_b956552e9d,
       next::ipc_worker_failed_4027dd6224},
      {"collab_sync_refresh", "IPC_WORKER_FAILED", err::ipc_worker_failed_f6aedfe1c4,
       next::ipc_worker_failed_d59cf2be91},
  };
  const auto table = command_table();
  const auto real = command_handlers();
  // Each row keeps its handler's failure record but gets a body that throws.
  std::vector<CommandHandler> dying(real.size());
  // Starts as a copy of the real pointers, so rows that are not built keep their handler.
  std::vector<const CommandHandler*> handlers(real.begin(), real.end());
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (!table[i].built()) continue;
    // Copied by value, so the shared handler stays as it is for the other tests.
    dying[i] = *real[i];
    dying[i].run = &body_that_dies;
    // The address stays valid because dying has its full size from the start and never grows.
    handlers[i] = &dying[i];
  }
  // Declared after the two vectors and so destroyed before them: the installed pointers lead into
  // dying, which has to outlive the driver.
  HeadlessDriver d;
  d.dispatcher().install(handlers);
  for (const Case& c : cases) {
    const CommandSpec* spec = find_command(c.command);
    // Fatal, because the arguments are built from the row just below.
    ASSERT_NE(spec, nullptr) << c.command;
    json args = json::object();
    // The replaced body reads none of its arguments, so "x" will do for each key, whatever type
    // the real command wants.
    for (const ArgSpec& a : spec->args()) args[std::string(a.key)] = "x";
    CallResult r = d.call(c.command, args);
    EXPECT_TRUE(r.rejected_with(c.code)) << c.command << " " << r.value.dump();
    EXPECT_EQ(r.value["message_key"], c.message_key) << c.command;
    EXPECT_EQ(r.value["next_step_key"], c.next_step_key) << c.command;
    // Holds for each case, the pushes included, although their next step is not a plain retry.
    EXPECT_EQ(r.value["retryable"], true) << c.command;
  }
}

TEST(Dispatch, ThePermissionRuleAndUnknownNamesAnswerWithTheShellsTexts) {
  HeadlessDriver d;
  // The command is the one that succeeds at the end of this test; only the caller differs, so the
  // refusal depends on who calls as well as on the name.
  EXPECT_EQ(d.call("vault_get_status", json::object(), "second").shell_text(),
            "Command vault_get_status not allowed by ACL");
  // Names are compared exactly. The trailing space is not trimmed, and the text repeats the name
  // as sent, which gives two spaces before "not".
  EXPECT_EQ(d.call("vault_get_status ").shell_text(),
            "Command vault_get_status  not allowed by ACL");
  // Case counts as well: a capital letter makes it an unknown name, with the same text as a
  // forbidden one.
  EXPECT_EQ(d.call("Vault_get_status").shell_text(), "Command Vault_get_status not allowed by ACL");
  // A shell operation is admitted but is not the dispatcher's.
  EXPECT_EQ(d.call("plugin:window|minimize").shell_text(),
            "Command plugin:window|minimize not found");
  EXPECT_TRUE(d.call("vault_get_status").ok);
}

TEST(Dispatch, ArgumentsAreReadBeforeAnyWork) {
  HeadlessDriver d;
  // The answer is the shell's plain text, not an error record with a code, and it names both the
  // key and the command. The page may depend on the wording, so it is compared in full.
  EXPECT_EQ(d.call("vault_open", json::object()).shell_text(),
            "invalid args `path` for command `vault_open`: command vault_open missing required key "
            "path");
  // Only the beginning is compared, up to the type that was expected. For the value 5 it reads
  // "integer `5`".
  const std::string mistyped = d.call("vault_open", {{"path", 5}}).shell_text();
  EXPECT_TRUE(
      mistyped.starts_with("invalid args `path` for command `vault_open`: invalid type: "
                           "integer `5`, expected a string"))
      << mistyped;
  // The argument object may be anything; extra keys are ignored; null means absent.
  EXPECT_TRUE(d.call("vault_get_status", json::array()).ok);
  EXPECT_TRUE(d.call("vault_get_status", {{"state", 1}}).ok);
  // The null passes as an absent path and the body runs: the rejection is its own, about the
  // vault, and not a text about arguments.
  EXPECT_TRUE(d.call("vault_check", {{"path", nullptr}}).rejected_with("VAULT_NOT_INITIALIZED"));
  // A not-built command still checks its required keys first.
  EXPECT_EQ(d.call("docs_view", json::object()).shell_text(),
            "invalid args `documentId` for command `docs_view`: command docs_view missing required "
            "key documentId");
  // After all these calls, refused or answered, the gate's count is still 0, so none of them has
  // left an entry there.
  EXPECT_EQ(d.state().gate->count(), 0);
}

TEST(Dispatch, ASlowTaskDoesNotHoldUpOthersAndAFailingBodyOnlyFailsItsCall) {
  HeadlessDriver d;
  // Holds the slow body until the test counts it down, so the order of events does not depend on
  // sleeps.
  std::latch release(1);
  // The second function builds the record used if the body throws; here the body returns normally
  // once released.
  d.dispatcher().override_command(
      "vault_compact",
      [&](CommandContext&, const CommandArgs&) -> CommandResult {
        release.wait();
        return json{{"bytes_before", 1}};
      },
      [] { return worker_failed_error("backend.error.vault_maintenance_worker_failed"); });
  // The same kind of record, but this body throws, so it becomes the answer of the call.
  d.dispatcher().override_command(
      "vault_storage_status",
      [](CommandContext&, const CommandArgs&) -> CommandResult {
        throw std::runtime_error("worker died");
      },
      [] { return worker_failed_error("backend.error.vault_maintenance_worker_failed"); });
  // Returns at once with a pending call, while the body waits on the latch.
  auto slow = d.call_async("vault_compact");
  // A synchronous command and another task answer while the slow one runs.
  EXPECT_TRUE(d.call("pick_path", {{"purpose", "import"}}).value.is_string());
  // Runs as a second task beside the held one. If tasks were handled one at a time, this call
  // would wait for a latch that is released only further down.
  CallResult failed = d.call("vault_storage_status");
  EXPECT_TRUE(failed.rejected_with("IPC_WORKER_FAILED"));
  EXPECT_EQ(failed.value["retryable"], true);
  EXPECT_EQ(failed.value["message_key"], "backend.error.vault_maintenance_worker_failed");
  // The override passed only the message key; the code, the retry flag and this next step come
  // from worker_failed_error.
  EXPECT_EQ(failed.value["next_step_key"], i18n::keys::backend::next::ipc_worker_failed_d59cf2be91);
  // The dispatcher still answers after the throw: the failure stayed with its own call.
  EXPECT_TRUE(d.call("vault_get_status").ok);
  // Certain rather than likely, since the body cannot return before the count-down on the next
  // line.
  EXPECT_FALSE(slow.ready());
  // Only EXPECT checks stand between the start of the slow call and this line, so a failed one
  // cannot leave the test early with the body still blocked.
  release.count_down();
  // Also makes sure the body has finished before the latch, which it uses by reference, goes out
  // of scope.
  CallResult done = slow.wait();
  ASSERT_TRUE(done.ok);
  EXPECT_EQ(done.value["bytes_before"], 1);
}

}  // namespace
}  // namespace lorvex::gui
