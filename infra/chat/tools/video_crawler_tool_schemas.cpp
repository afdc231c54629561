// Descriptions and parameter schemas of generate_video and the crawler tools crawler_plan,
// crawler_stop and crawler_status. No root is closed.
#include <array>
#include <nlohmann/json.hpp>

#include "infra/chat/tools/schema_builder.h"
#include "infra/chat/tools/tool_schemas.h"

namespace lorvex::tools {
namespace {

using namespace schema;

// Builds the JSON parameter schemas for four tools and pairs each with its name and the
// description text that goes with it. The builder functions make their schema anew on each call,
// and the table at the end refers to them by name without calling them. Callers reach the table
// only through the accessor at the bottom, which hands out a view of it. Tool names and property
// keys are plain strings here, so a rename has to be matched wherever the tool's arguments are
// read.
nlohmann::json generate_video_parameters() {
  return object()
      .properties({
          {"prompt", string().description("A self-contained description of the video to "
                                          "generate: the subject, the action and the camera.")},
      })
      .required({"prompt"})
      .build();
}

// Only the goal is required. The defaults for an omitted dataset or field list are stated in the
// description text alone, while the numeric bounds are part of the schema: a goal of 1 to 2000
// characters, up to 30 fields, and a window of 1 to 60 minutes, so 0 or 61 falls outside it.
nlohmann::json crawler_plan_parameters() {
  return object()
      .properties({
          {"goal", string()
                       .description("What to collect, in the user's own terms")
                       .min_length(1)
                       .max_length(2000)},
          {"dataset",
           string().description("The target dataset (Data workspace), by id, code or name — not a "
                                "knowledge-base document or category. Omit it when the account has "
                                "exactly one dataset.")},
          {"fields", array()
                         .description("Field codes or display names to fill. Omit it to fill "
                                      "every writable field.")
                         .max_items(30)
                         .items(string())},
          {"window_minutes",
           integer().description("How long the crawl may run, in minutes").minimum(1).maximum(60)},
      })
      .required({"goal"})
      .build();
}

// Nothing is required, so an empty object fits the schema; the description tells the model which
// job is then meant.
nlohmann::json crawler_stop_parameters() {
  return object()
      .properties({
          {"job_id", string().description("The job to stop; the session's active one by default")},
      })
      .build();
}

// Also accepts an empty object, but the stated default differs from the stop tool's: the newest
// job, not the active one.
nlohmann::json crawler_status_parameters() {
  return object()
      .properties({
          {"job_id", string().description("The job to report; the newest one by default")},
      })
      .build();
}

// The array size is fixed at 4, so adding a tool means raising it too.
const std::array<ToolSchemaEntry, 4> kVideoCrawlerToolSchemas = {{
    {"generate_video",
     "Generate one short video clip from a text prompt. Call it only when the user asks for a "
     "video, clip, animation or footage. The video is attached to your answer; afterwards reply "
     "with one short sentence confirming it.",
     generate_video_parameters},
    {"crawler_plan",
     "Plan a bounded web crawl that fills ONE of the user's Corvane datasets (the Data workspace: "
     "records with typed fields). Call this whenever the user asks to collect, crawl or scrape "
     "web information into a named dataset, or names the fields such a record should have, "
     "before searching the web. This tool reads the dataset schema and writes a local plan only: "
     "it fetches no page and writes no record. A knowledge-base document is NOT a dataset: never "
     "satisfy such a request by creating or editing a knowledge-base article, even when one has "
     "the same name. The user confirms the plan in the crawl card before anything runs.",
     crawler_plan_parameters},
    {"crawler_stop",
     "Stop the running web crawl job of this session at its next page boundary. Call it whenever "
     "the user asks to stop, cancel, pause or abort the collection; it is idempotent.",
     crawler_stop_parameters},
    {"crawler_status",
     "Report the web crawl job of this session: status, deadline, remaining minutes, how many "
     "pages were fetched and how many records were created, updated or skipped, and the last "
     "error. Call it whenever the user asks how the collection is going, whether it finished, or "
     "what it has written so far; never answer such a question from earlier messages, the "
     "counters change while the job runs.",
     crawler_status_parameters},
}};

}  // namespace

// The span points into the constant array, which lives as long as the program, so callers may keep
// it.
std::span<const ToolSchemaEntry> video_crawler_tool_schemas() { return kVideoCrawlerToolSchemas; }

}  // namespace lorvex::tools
