// The crawler job commands of the chat's crawl card: crawler_state (the session's pending plan
// and active job), crawler_start (a plan becomes a job run by the vault's crawler scheduler),
// crawler_stop and crawler_plan_discard. Their statements run on the command's task under the
// vault connection's lock, step by step; the checks that decide a start are repeated by the
// scheduler under its active-crawl lock.
#include <nlohmann/json.hpp>

#include "core/helpers/rfc3339.h"
#include "gui/chat/chat_error_map.h"
#include "gui/chat/crawler_runtime.h"
#include "gui/command_family.h"
#include "gui/event_sinks.h"
#include "gui/vault_frame.h"
#include "infra/chat/model/chat_dispatch.h"
#include "infra/common/ids.h"
#include "infra/crawler/crawler_transitions.h"

namespace lorvex::gui {
namespace {

using json = nlohmann::json;

// The caps of one job, shown on the plan card.
constexpr std::uint64_t kCardMaxRecords = 50;
// These limits go only into plan_view. crawler_start hands the scheduler the plan and the window
// but none of these numbers, so a change here alters the card and not what is passed to the job.
constexpr std::uint64_t kCardMaxPages = 40;
constexpr std::uint64_t kCardMaxSearches = 12;
constexpr std::uint64_t kCardMaxModelCalls = 60;

// Keeps the code it is given and chooses only the texts and the flag. A code without a branch,
// such as CRAWLER_DISABLED, reaches the caller unchanged with the general crawler_failed texts.
CommandError map_crawler_error(std::string_view code) {
  if (code == "CRAWLER_BUSY") {
    return command_error(code, "backend.error.crawler_busy", "backend.next.crawler_busy", true);
  }
  // An expired and a used plan share their texts; only the code tells them apart.
  if (code == "CRAWLER_PLAN_EXPIRED" || code == "CRAWLER_PLAN_USED") {
    return command_error(code, "backend.error.crawler_plan_expired",
                         "backend.next.crawler_plan_expired", false);
  }
  if (code == "CRAWLER_DATASET_UNAVAILABLE") {
    return command_error(code, "backend.error.crawler_dataset_unavailable",
                         "backend.next.crawler_dataset_unavailable", true);
  }
  if (code == "CRAWLER_ON_DEVICE_UNSUPPORTED") {
    return command_error(code, "backend.error.crawler_on_device_unsupported",
                         "backend.next.crawler_on_device_unsupported", false);
  }
  return command_error(code, "backend.error.crawler_failed", "backend.next.crawler_failed", true);
}

CommandError invalid_input() { return invalid_input_error("error.invalid_input"); }

json plan_view(const crawler::CrawlerPlan& plan) {
  // Started as an array explicitly, because a default json value would be null, not [], for a plan
  // without fields. The choices below are handled the same way.
  json fields = json::array();
  for (const auto& f : plan.fields) {
    json choices = json::array();
    for (const auto& c : f.choices) choices.push_back({{"value", c.value}, {"label", c.label}});
    fields.push_back({{"code", f.code},
                      {"name", f.name},
                      {"type", f.type},
                      {"required", f.required},
                      {"writable", f.writable},
                      {"choices", std::move(choices)}});
  }
  return json{{"id", plan.id},
              {"sessionId", plan.session_id},
              {"goal", plan.goal},
              {"datasetObjectId", plan.dataset_object_id},
              {"datasetName", plan.dataset_name},
              {"fields", std::move(fields)},
              {"windowMinutes", plan.window_minutes},
              {"maxRecords", kCardMaxRecords},
              {"maxPages", kCardMaxPages},
              {"maxSearches", kCardMaxSearches},
              {"maxModelCalls", kCardMaxModelCalls},
              {"createdAt", plan.created_at},
              {"expiresAt", plan.expires_at}};
}

// Takes the connection lock itself, so callers use it after their own lock scope has ended.
// Reading the row again makes the answer show the stored job after a stop and not the copy read
// before it.
CommandResult read_job_view(vault::Vault& v, std::string_view job_id) {
  auto db = v.lock_db();
  auto job = crawler::get_crawler_job(db.conn(), job_id);
  if (!job) return std::unexpected(map_chat_store_error(job.error()));
  return crawler_job_view(*job);
}

// Reads the plan and the job in two separate steps, so they can come from slightly different
// moments. Either may be missing, which is answered as null and not as an error.
CommandResult crawler_state(CommandContext& ctx, const args::crawler_state& args) {
  return with_vault_handle(ctx.state, [&](vault::Vault& v) -> CommandResult {
    std::optional<crawler::CrawlerPlan> plan;
    {
      // The inner scope ends the lock before find_active_crawler_job, which is given the vault and
      // not this connection.
      auto db = v.lock_db();
      auto open = crawler::find_open_crawler_plan(db.conn(), args.sessionId);
      if (!open) return std::unexpected(map_chat_store_error(open.error()));
      plan = std::move(*open);
    }
    auto job = crawler::find_active_crawler_job(v, args.sessionId);
    if (!job) return std::unexpected(map_chat_store_error(job.error()));
    return json{{"plan", plan ? plan_view(*plan) : json(nullptr)},
                {"job", *job ? crawler_job_view(**job) : json(nullptr)}};
  });
}

// The first failing check decides the code, so their order is visible to callers: a plan that is
// both used and expired answers CRAWLER_PLAN_USED. Nothing is started until all of them have
// passed.
CommandResult crawler_start(CommandContext& ctx, const args::crawler_start& args) {
  return with_open_vault(ctx.state, [&](vault::Vault& v) -> CommandResult {
    crawler::CrawlerPlan plan;
    {
      auto db = v.lock_db();
      auto read = crawler::get_crawler_plan(db.conn(), args.planId);
      if (!read) return std::unexpected(map_chat_store_error(read.error()));
      plan = std::move(*read);
    }
    // A plan id from another session is refused as invalid input, before anything about that plan
    // is revealed.
    if (plan.session_id != args.sessionId) return std::unexpected(invalid_input());
    auto used = crawler::find_crawler_job_by_plan(v, plan.id);
    if (!used) return std::unexpected(map_chat_store_error(used.error()));
    if (*used) return std::unexpected(map_crawler_error("CRAWLER_PLAN_USED"));
    auto config = load_config_for_command(ctx.state.config_file_in_use);
    if (!config) return std::unexpected(std::move(config.error()));
    if (!config->web_search.enabled) return std::unexpected(map_crawler_error("CRAWLER_DISABLED"));
    // Only the existence of a default profile is tested here; the profile found is not kept or
    // passed on.
    if (!dataset::find_default_dataset_profile(*config, ctx.state.secrets)) {
      return std::unexpected(map_crawler_error("CRAWLER_DATASET_UNAVAILABLE"));
    }
    std::uint64_t window = plan.window_minutes;
    // A request may shorten the plan's window but not extend it. With a plan of 30 minutes, 10
    // gives 10, no value gives 30 and 45 is refused. The sign is tested before the cast to
    // unsigned.
    if (args.windowMinutes) {
      if (*args.windowMinutes < 0 ||
          static_cast<std::uint64_t>(*args.windowMinutes) > plan.window_minutes) {
        return std::unexpected(invalid_input());
      }
      window = static_cast<std::uint64_t>(*args.windowMinutes);
    }
    // Checks the final value, wherever it came from. A requested 0 passes the test above and is
    // refused here; a plan of 90 minutes is refused as it stands but can start with a requested
    // 45.
    if (window < 1 || window > 60) return std::unexpected(invalid_input());
    auto provider = chat::load_chat_provider(v);
    if (!provider) return std::unexpected(map_chat_store_error(provider.error()));
    // No stored chat provider means there is no remote model for the job to use, which is answered
    // with a code of its own.
    if (!*provider) return std::unexpected(map_crawler_error("CRAWLER_ON_DEVICE_UNSUPPORTED"));
    auto expires = helpers::rfc3339_unix_millis(plan.expires_at);
    // An expiry time that can't be parsed counts as expired. The comparison is strict, so a plan
    // can still start in the very millisecond it expires.
    if (!expires || common::unix_millis_now() > *expires) {
      return std::unexpected(map_crawler_error("CRAWLER_PLAN_EXPIRED"));
    }
    // The scheduler belongs to the open vault, so its absence is answered as if no vault were
    // open.
    auto scheduler = current_crawler_scheduler(*ctx.state.runtime);
    if (!scheduler) return std::unexpected(vault_not_open_error());
    auto job = crawler::start_crawler_job(scheduler, plan, window);
    if (!job) return std::unexpected(map_crawler_error(job.error().code));
    return crawler_job_view(*job);
  });
}

// Goes through the scheduler when there is one, since it runs the jobs; without one, only the
// stored row needs to change. Both ways end by reading the job again.
CommandResult crawler_stop(CommandContext& ctx, const args::crawler_stop& args) {
  return with_open_vault(ctx.state, [&](vault::Vault& v) -> CommandResult {
    if (auto scheduler = current_crawler_scheduler(*ctx.state.runtime)) {
      auto stopped = crawler::stop_crawler_job(*scheduler, args.jobId);
      if (!stopped) return std::unexpected(map_crawler_error(stopped.error().code));
      return read_job_view(v, args.jobId);
    }
    crawler::CrawlerJobRecord job;
    {
      auto db = v.lock_db();
      auto read = crawler::get_crawler_job(db.conn(), args.jobId);
      if (!read) return std::unexpected(map_chat_store_error(read.error()));
      job = std::move(*read);
    }
    // A job that has already ended is left as it is and returned, so on this path stopping it
    // twice succeeds and a finished job doesn't turn into a cancelled one.
    if (!crawler::is_final_status(job.status)) {
      // Passes the status read above along with the new one, so the transition is stated as a move
      // from a known status.
      auto moved = crawler::transition_crawler_job(v, job.id, job.status,
                                                   crawler::CrawlerJobStatus::cancelled);
      if (!moved) return std::unexpected(map_chat_store_error(moved.error()));
    }
    return read_job_view(v, args.jobId);
  });
}

// Works from the plan id alone, with no session check, and answers with the result of the deletion
// as a JSON value. The lock is held until the answer is built.
CommandResult crawler_plan_discard(CommandContext& ctx, const args::crawler_plan_discard& args) {
  return with_open_vault(ctx.state, [&](vault::Vault& v) -> CommandResult {
    auto db = v.lock_db();
    auto deleted = crawler::discard_crawler_plan(db.conn(), args.planId);
    if (!deleted) return std::unexpected(map_chat_store_error(deleted.error()));
    return json(*deleted);
  });
}

}  // namespace

const CommandHandler crawler_state_handler = command_handler<crawler_state>();
const CommandHandler crawler_start_handler = command_handler<crawler_start>();
const CommandHandler crawler_stop_handler = command_handler<crawler_stop>();
const CommandHandler crawler_plan_discard_handler = command_handler<crawler_plan_discard>();

}  // namespace lorvex::gui
