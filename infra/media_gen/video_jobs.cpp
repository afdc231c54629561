// Video job loop, provider adapters and the dispatch; see video_jobs.h.
#include "infra/media_gen/video_jobs.h"

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>
#include <variant>

#include "core/base/utf8.h"
#include "core/helpers/base64.h"
#include "core/helpers/unicode_text.h"
#include "core/url/url.h"
#include "infra/media_gen/json_members.h"
#include "infra/media_gen/platform_media.h"
#include "infra/media_settings/video_template.h"

namespace lorvex::media {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Counted from before the submission and looked at only between calls. A poll begun at 599 s may
// therefore still run up to its own call timeout.
constexpr auto kJobDeadline = seconds(600);
constexpr auto kCallTimeout = seconds(300);
// Bounds how long a cancel can go unnoticed during a wait between polls; it does not interrupt a
// call in progress.
constexpr auto kCancelSlice = milliseconds(250);

// Download domains of the providers' generated files.
constexpr std::string_view kXaiFileSuffix = ".x.ai";
constexpr std::string_view kDashScopeFileSuffix = ".aliyuncs.com";
constexpr std::string_view kGoogleFileSuffix = ".googleapis.com";

VideoGenError video_error_of(MediaGenErrorKind kind) { return VideoGenError{kind, {}}; }

const json* at(const json& j, std::string_view name) { return detail::member(j, name); }
// The outer lookup's pointer goes into the inner lookup unchecked, so a reply without the outer
// member depends on detail::member taking a null.
const json* at(const json& j, std::string_view a, std::string_view b) {
  return detail::member(detail::member(j, a), b);
}
// Missing, null and non-string values all become an empty optional. Such an optional equals no
// string, so a status comparison is simply false and the classifiers fall through to Pending.
std::optional<std::string> text_at(const json* j) {
  if (!j || !j->is_string()) return std::nullopt;
  return j->get<std::string>();
}

bool cancelled(const std::atomic<bool>* flag) { return flag && flag->load(); }

// Sleeps `total` in slices, reading the cancel flag after each; false when it was set.
bool wait_unless_cancelled(milliseconds total, const std::atomic<bool>* flag) {
  // A 5000 ms wait takes about twenty slices, and the last one is cut to the time left. The flag
  // is not read before the first sleep, so callers that must react at once check it themselves.
  const auto until = Clock::now() + total;
  for (;;) {
    const auto now = Clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(std::min<Clock::duration>(kCancelSlice, until - now));
    if (cancelled(flag)) return false;
  }
}

// What one poll reply says.
struct Pending {};
struct Finished {
  std::string video_url;
};
using PollOutcome = std::variant<Pending, Finished, VideoGenError>;

// What poll_until_done and run_job_loop need to know about a provider. The submit options, URL,
// body, job_id and poll_url serve run_job_loop alone, and adapters that submit by themselves leave
// them empty. classify must be set in either case: on_cancel is the one function tested before it
// is called, and calling another empty one throws.
struct JobLoop {
  ProviderCallOptions submit_options;
  ProviderCallOptions poll_options;
  std::string submit_url;
  json body;
  std::function<std::string(const json&)> job_id;
  std::function<std::expected<std::string, VideoGenError>(const std::string&)> poll_url;
  std::function<PollOutcome(const json&)> classify;
  milliseconds interval{5000};
  MediaUrlPolicy download_policy;
  std::optional<DownloadCredentials> download_credentials;
  // Called once with the poll URL when the user's cancel ends the job (best effort).
  std::function<void(const std::string&)> on_cancel;
};

// Polls at once and waits afterwards, so a job that is already finished costs no interval. A
// failed poll ends the job without another try. The start time comes from the caller, so the time
// spent on submitting counts against the deadline.
VideoResult poll_until_done(const ProviderVideoRequest& request, const JobLoop& loop,
                            const std::string& poll_url, Clock::time_point start) {
  const auto deadline = start + kJobDeadline;
  // Reached only on the user's cancel. A timeout or a failed poll returns without telling the
  // provider.
  const auto cancel_job = [&]() -> VideoResult {
    if (loop.on_cancel) loop.on_cancel(poll_url);
    return std::unexpected(video_error_of(MediaGenErrorKind::Cancelled));
  };
  for (;;) {
    // Checked before the deadline, so a cancel that comes together with the timeout is reported as
    // Cancelled and still runs on_cancel.
    if (cancelled(request.cancel)) return cancel_job();
    if (Clock::now() >= deadline) return std::unexpected(video_failed("PROVIDER_TIMEOUT"));
    auto reply = call_provider_json(loop.poll_options, "GET", poll_url, nullptr);
    if (!reply) return std::unexpected(reply.error());
    PollOutcome outcome = loop.classify(*reply);
    if (auto* error = std::get_if<VideoGenError>(&outcome)) return std::unexpected(*error);
    if (auto* done = std::get_if<Finished>(&outcome)) {
      // A finished job goes straight to the download, even if the flag was raised during this
      // poll, and the download is not given the flag.
      return download_video(loop.download_policy, request.endpoint, done->video_url,
                            loop.download_credentials);
    }
    if (!wait_unless_cancelled(loop.interval, request.cancel)) return cancel_job();
  }
}

VideoResult run_job_loop(const ProviderVideoRequest& request, const JobLoop& loop) {
  // Taken before the POST, so a submission that needs 100 s leaves 500 s for polling.
  const auto start = Clock::now();
  auto submitted = call_provider_json(loop.submit_options, "POST", loop.submit_url, &loop.body);
  if (!submitted) return std::unexpected(submitted.error());
  // The adapters turn a missing id into an empty string, which leaves the decision to
  // check_job_id. The check has to come before poll_url, since the id becomes part of an address
  // there.
  auto id = check_job_id(loop.job_id(*submitted));
  if (!id) return std::unexpected(id.error());
  auto poll_url = loop.poll_url(*id);
  if (!poll_url) return std::unexpected(poll_url.error());
  return poll_until_done(request, loop, *poll_url, start);
}

ProviderCallOptions bearer(const ProviderVideoRequest& request) {
  return ProviderCallOptions{kCallTimeout, request.api_key, {}, http::ProviderAuthStyle::Bearer};
}

// An endpoint without the suffix is returned whole, so a custom address gets the rest of the path
// appended as it stands.
std::string strip_suffix(std::string text, std::string_view suffix) {
  if (text.ends_with(suffix)) text.resize(text.size() - suffix.size());
  return text;
}

// False without a catalogue entry too. The adapters then leave the audio member out of the body
// instead of sending false.
bool model_has_audio(const ProviderVideoRequest& r) {
  return r.model_entry && r.model_entry->audio;
}

// The failure text of a finished-with-error reply: the message when it is a string, else
// "VIDEO_FAILED"; a moderation code first gives Blocked.
VideoGenError failure_of(const json* code, const json* message) {
  if (auto c = text_at(code); c && is_moderation_code(*c)) {
    return video_error_of(MediaGenErrorKind::Blocked);
  }
  if (auto m = text_at(message)) return video_failed(*m);
  return video_failed("VIDEO_FAILED");
}

// Keeps scheme, host and an explicit port, and drops path and query. Text that does not parse or
// has no host gives an empty optional.
std::optional<std::string> origin_text(std::string_view endpoint) {
  auto u = url::parse_url(helpers::trim_white_space(endpoint));
  if (!u || !u->has_host() || u->host.empty()) return std::nullopt;
  std::string out = u->scheme + "://" + u->host;
  if (u->port) out += ":" + std::to_string(*u->port);
  return out;
}

}  // namespace

// Characters above U+FFFF take two units, so "a" followed by an emoji counts 3. An invalid
// sequence counts 1. The loop relies on utf8_next moving the position on failure as well;
// otherwise it would not end.
std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto cp = base::utf8_next(text, pos);
    if (!cp) {
      ++units;
      continue;
    }
    units += *cp > 0xFFFF ? 2 : 1;
  }
  return units;
}

// Fills the loop for a job that is polled next to its submit address. The lambdas may hold the
// request by reference because the loop runs to its end inside this call.
VideoResult run_xai_video_job(const ProviderVideoRequest& request) {
  JobLoop loop;
  loop.submit_options = bearer(request);
  loop.poll_options = bearer(request);
  loop.submit_url = request.endpoint;
  loop.body = {{"model", request.model},
               {"prompt", request.prompt},
               {"aspect_ratio", request.ratio},
               {"resolution", request.resolution}};
  // Without a duration the member is left out; it is not sent as null.
  if (request.duration) loop.body["duration"] = *request.duration;
  if (model_has_audio(request)) loop.body["generate_audio"] = request.generate_audio;
  loop.job_id = [](const json& reply) { return text_at(at(reply, "request_id")).value_or(""); };
  loop.poll_url = [&](const std::string& id) -> std::expected<std::string, VideoGenError> {
    // With an endpoint ending in "/videos/generations" and the id "abc", the poll goes to
    // ".../videos/abc".
    return strip_suffix(request.endpoint, "/generations") + "/" + id;
  };
  loop.classify = [](const json& reply) -> PollOutcome {
    const auto status = text_at(at(reply, "status"));
    if (status == "done") {
      const json* moderation = at(reply, "video", "respect_moderation");
      // Only an explicit false blocks the clip. When the member is missing or is no boolean, the
      // URL decides.
      if (moderation && moderation->is_boolean() && !moderation->get<bool>()) {
        return video_error_of(MediaGenErrorKind::Blocked);
      }
      if (auto url = text_at(at(reply, "video", "url"))) return Finished{*url};
      return video_output_unrecognized();
    }
    if (status == "failed") {
      // The error may be an object with a message or a plain string. A lookup that does not fit
      // yields nothing, so the two forms can be tried in turn.
      if (auto m = text_at(at(reply, "error", "message"))) return video_failed(*m);
      if (auto m = text_at(at(reply, "error"))) return video_failed(*m);
      return video_failed("VIDEO_FAILED");
    }
    if (status == "expired") return video_failed("VIDEO_EXPIRED");
    // An unknown or missing status counts as still running; the job deadline ends such a job.
    return Pending{};
  };
  loop.interval = milliseconds(5000);
  loop.download_policy = {MediaUrlPolicy::Kind::HostSuffix, std::string(kXaiFileSuffix)};
  return run_job_loop(request, loop);
}

VideoResult run_dashscope_video_job(const ProviderVideoRequest& request) {
  // Worked out before the submission, because the poll address needs it: a bad endpoint then fails
  // without starting a job.
  const auto origin = origin_text(request.endpoint);
  if (!origin) return std::unexpected(video_error_of(MediaGenErrorKind::EndpointMismatch));
  JobLoop loop;
  loop.submit_options = bearer(request);
  loop.submit_options.extra_headers = {{"X-DashScope-Async", "enable"}};
  loop.poll_options = bearer(request);
  loop.submit_url = request.endpoint;
  json parameters = {{"prompt_extend", true}, {"watermark", false}};
  // Size form 0 sends the catalogue's size string alone. Other forms, and a model without an
  // entry, send resolution and ratio as separate members.
  if (request.model_entry && request.model_entry->size_form == 0) {
    parameters["size"] = request.size;
  } else {
    std::string upper = request.resolution;
    // The resolution is sent in capitals, so "720p" becomes "720P". Only ASCII letters are
    // changed.
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    parameters["resolution"] = std::move(upper);
    parameters["ratio"] = request.ratio;
  }
  if (request.duration) parameters["duration"] = *request.duration;
  if (model_has_audio(request)) parameters["audio"] = request.generate_audio;
  loop.body = {{"model", request.model},
               {"input", {{"prompt", request.prompt}}},
               {"parameters", std::move(parameters)}};
  loop.job_id = [](const json& reply) {
    return text_at(at(reply, "output", "task_id")).value_or("");
  };
  loop.poll_url = [&](const std::string& id) -> std::expected<std::string, VideoGenError> {
    // Tasks are read from the root of the origin, not from below the submit path, hence the origin
    // instead of the endpoint.
    return *origin + "/api/v1/tasks/" + id;
  };
  loop.classify = [](const json& reply) -> PollOutcome {
    const auto status = text_at(at(reply, "output", "task_status"));
    if (status == "SUCCEEDED") {
      if (auto url = text_at(at(reply, "output", "video_url"))) return Finished{*url};
      return video_output_unrecognized();
    }
    // "UNKNOWN" ends the job as a failure here, unlike a status that this list does not contain.
    if (status == "FAILED" || status == "UNKNOWN" || status == "CANCELED") {
      return failure_of(at(reply, "output", "code"), at(reply, "output", "message"));
    }
    return Pending{};
  };
  // Three times the interval of the other adapters, which allows about 40 polls within the 600 s
  // deadline.
  loop.interval = milliseconds(15000);
  loop.download_policy = {MediaUrlPolicy::Kind::HostSuffix, std::string(kDashScopeFileSuffix)};
  return run_job_loop(request, loop);
}

VideoResult run_volcengine_video_job(const ProviderVideoRequest& request) {
  JobLoop loop;
  loop.submit_options = bearer(request);
  loop.poll_options = bearer(request);
  loop.submit_url = request.endpoint;
  loop.body = {{"model", request.model},
               {"content", json::array({{{"type", "text"}, {"text", request.prompt}}})},
               {"resolution", request.resolution},
               {"ratio", request.ratio},
               {"watermark", false}};
  if (request.duration) loop.body["duration"] = *request.duration;
  if (model_has_audio(request)) loop.body["generate_audio"] = request.generate_audio;
  loop.job_id = [](const json& reply) { return text_at(at(reply, "id")).value_or(""); };
  loop.poll_url = [&](const std::string& id) -> std::expected<std::string, VideoGenError> {
    // Here the id follows the whole submit address, with no suffix removed first.
    return request.endpoint + "/" + id;
  };
  loop.classify = [](const json& reply) -> PollOutcome {
    const auto status = text_at(at(reply, "status"));
    if (status == "succeeded") {
      if (auto url = text_at(at(reply, "content", "video_url"))) return Finished{*url};
      return video_output_unrecognized();
    }
    // All three end the job through failure_of, so a moderation code gives Blocked whichever of
    // them is reported.
    if (status == "failed" || status == "expired" || status == "cancelled") {
      return failure_of(at(reply, "error", "code"), at(reply, "error", "message"));
    }
    return Pending{};
  };
  loop.interval = milliseconds(5000);
  loop.download_policy = {MediaUrlPolicy::Kind::AnyHttps, {}};
  return run_job_loop(request, loop);
}

VideoResult run_runway_video_job(const ProviderVideoRequest& request) {
  JobLoop loop;
  loop.submit_options = bearer(request);
  loop.submit_options.extra_headers = {{"X-Runway-Version", "2024-11-06"}};
  // Copied after the version header was added, so the polls, and the delete request built from
  // these options below, carry it too.
  loop.poll_options = loop.submit_options;
  loop.submit_url = request.endpoint;
  loop.body = {{"model", request.model}, {"promptText", request.prompt}};
  // Form 0 puts the catalogue size into "ratio" and sends no resolution. Form 1, also used without
  // an entry, sends ratio and resolution. Other forms send the resolution alone.
  const std::uint8_t style = request.model_entry ? request.model_entry->size_form : 1;
  if (style == 0) {
    loop.body["ratio"] = request.size;
  } else {
    if (style == 1) loop.body["ratio"] = request.ratio;
    loop.body["resolution"] = request.resolution;
  }
  if (request.duration) loop.body["duration"] = *request.duration;
  if (model_has_audio(request)) loop.body["audio"] = request.generate_audio;
  loop.job_id = [](const json& reply) { return text_at(at(reply, "id")).value_or(""); };
  loop.poll_url = [&](const std::string& id) -> std::expected<std::string, VideoGenError> {
    return strip_suffix(request.endpoint, "/text_to_video") + "/tasks/" + id;
  };
  loop.classify = [](const json& reply) -> PollOutcome {
    const auto status = text_at(at(reply, "status"));
    if (status == "SUCCEEDED") {
      const json* output = at(reply, "output");
      // The emptiness test must come before front(), which is undefined on an empty array. Only
      // the first entry is used.
      if (output && output->is_array() && !output->empty() && output->front().is_string()) {
        return Finished{output->front().get<std::string>()};
      }
      return video_output_unrecognized();
    }
    if (status == "FAILED" || status == "CANCELLED") {
      // A prefix test, so a code such as "SAFETY.X" also gives Blocked. It runs before the failure
      // text is read, which would otherwise be reported as a plain failure.
      if (auto code = text_at(at(reply, "failureCode")); code && code->starts_with("SAFETY")) {
        return video_error_of(MediaGenErrorKind::Blocked);
      }
      if (auto m = text_at(at(reply, "failure"))) return video_failed(*m);
      return video_failed("VIDEO_FAILED");
    }
    return Pending{};
  };
  loop.interval = milliseconds(5000);
  loop.download_policy = {MediaUrlPolicy::Kind::AnyHttps, {}};
  // The task is deleted on the provider when the user stops the job; its answer does not matter.
  const ProviderCallOptions cancel_options = loop.poll_options;
  // The poll address is also the task's address, so the URL handed over by poll_until_done can be
  // deleted as it is.
  loop.on_cancel = [cancel_options](const std::string& task_url) {
    (void)call_provider_json(cancel_options, "DELETE", task_url, nullptr);
  };
  return run_job_loop(request, loop);
}

namespace {

// Takes what follows "files/" up to the next separator: "files/abc:download?alt=media" gives
// "abc". Without a separator the rest is taken whole; without "files/" the result is empty and
// goes on to check_job_id.
std::string gemini_file_id(std::string_view reference) {
  const auto at_files = reference.find("files/");
  if (at_files == std::string_view::npos) return {};
  std::string_view rest = reference.substr(at_files + 6);
  const auto end = rest.find_first_of("#/:?");
  return std::string(rest.substr(0, end));
}

}  // namespace

// Generation is one blocking call; what gets polled afterwards is the state of the resulting file.
// The clock starts before that call, so if it uses up the 600 s, poll_until_done reports a timeout
// without polling. The cancel flag is first read when polling begins.
VideoResult run_gemini_video_job(const ProviderVideoRequest& request) {
  const auto start = Clock::now();
  ProviderCallOptions interaction{
      seconds(600), request.api_key, {}, http::ProviderAuthStyle::GoogleApiKey};
  const json body = {{"model", request.model},
                     {"store", true},
                     {"background", false},
                     {"stream", false},
                     {"input", json::array({{{"type", "text"}, {"text", request.prompt}}})},
                     {"response_format",
                      {{"type", "video"},
                       {"aspect_ratio", request.ratio},
                       {"resolution", request.resolution},
                       {"delivery", "uri"}}}};
  auto reply = call_provider_json(interaction, "POST", request.endpoint, &body);
  if (!reply) return std::unexpected(reply.error());
  // A missing status is treated like any other that is not "completed": the job counts as blocked.
  if (text_at(at(*reply, "status")) != "completed") {
    return std::unexpected(video_error_of(MediaGenErrorKind::Blocked));
  }
  std::optional<std::string> reference;
  const json* steps = at(*reply, "steps");
  // The two branches differ in kind, so the expression yields a copy that the loop keeps alive.
  // The URI found below is copied into a string and does not point into it. Missing steps mean no
  // iterations.
  for (const json& step : steps && steps->is_array() ? *steps : json::array()) {
    const json* content = at(step, "content");
    if (!content || !content->is_array()) continue;
    for (const json& part : *content) {
      if (text_at(at(part, "type")) != "video") continue;
      // A clip delivered inline ends the job here, with neither a file poll nor a download.
      if (auto data = text_at(at(part, "data"))) {
        auto bytes = helpers::base64_decode(*data, helpers::Base64Alphabet::Standard, true);
        if (!bytes) return std::unexpected(video_response_invalid());
        return sniff_video(std::string(bytes->begin(), bytes->end()));
      }
      if (auto uri = text_at(at(part, "uri"))) {
        reference = *uri;
        // Leaves the inner loop only; the check after it stops the outer one, so the first URI
        // found is the one used.
        break;
      }
    }
    if (reference) break;
  }
  if (!reference) return std::unexpected(video_error_of(MediaGenErrorKind::Blocked));
  auto id = check_job_id(gemini_file_id(*reference));
  if (!id) return std::unexpected(id.error());
  // Only the id is taken from the returned URI. The address polled with the API key is built from
  // the request's own endpoint.
  const std::string file_url = strip_suffix(request.endpoint, "/interactions") + "/files/" + *id;
  JobLoop loop;
  loop.poll_options = {kCallTimeout, request.api_key, {}, http::ProviderAuthStyle::GoogleApiKey};
  loop.classify = [&file_url](const json& file) -> PollOutcome {
    const auto state = text_at(at(file, "state"));
    // Both final states have six letters, so any other length, such as "PROCESSING" with ten,
    // cannot be one of them and means waiting.
    if (!state || state->size() != 6) return Pending{};
    if (*state == "ACTIVE") {
      if (auto uri = text_at(at(file, "downloadUri"))) return Finished{*uri};
      // When the file record names no download address, one is derived from the file's own URL.
      return Finished{file_url + ":download?alt=media"};
    }
    if (*state == "FAILED") {
      if (auto m = text_at(at(file, "error", "message"))) return video_failed(*m);
      return video_failed("VIDEO_FAILED");
    }
    return Pending{};
  };
  loop.interval = milliseconds(5000);
  loop.download_policy = {MediaUrlPolicy::Kind::HostSuffix, std::string(kGoogleFileSuffix)};
  // This is the one adapter here that sends the API key with the download as well.
  loop.download_credentials =
      DownloadCredentials{request.api_key, http::ProviderAuthStyle::GoogleApiKey};
  return poll_until_done(request, loop, file_url, start);
}

namespace {

constexpr std::string_view kReplicateHost = "api.replicate.com";
constexpr std::string_view kFalQueueHost = "queue.fal.run";

// A slash is not accepted, so a model name has to be split into its parts before it is tested.
bool id_segment(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    helpers::is_ascii_digit(c) || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<json> render_body(const ProviderVideoRequest& r) {
  return render_video_template(r.template_text,
                               VideoTemplateValues{r.duration, r.prompt, r.ratio, r.resolution});
}

// A missing value is shown as "null". Invalid UTF-8 is replaced, where the default dump would
// throw, and the text is cut to 200 characters to keep the error message short.
std::string output_preview(const json* value) {
  const std::string text =
      value ? value->dump(-1, ' ', false, json::error_handler_t::replace) : std::string("null");
  return "VIDEO_OUTPUT_UNRECOGNIZED: " + std::string(base::utf8_prefix_chars(text, 200));
}

// Cutting the query and fragment first lets "clip.MP4?x=1" be recognised by its ending as ".mp4".
std::string lower_path_part(std::string_view url) {
  const auto cut = url.find_first_of("?#");
  std::string out(url.substr(0, cut));
  for (char& c : out) c = helpers::ascii_lower(c);
  return out;
}

// Accepts a single string or a list. In a list the first entry with a video ending wins: "a.png",
// "b.mp4" gives "b.mp4". If none has such an ending, the first string is used. The URL is returned
// in its original spelling; the lowered copy serves the test alone.
std::optional<std::string> replicate_output_url(const json* output) {
  if (!output) return std::nullopt;
  if (output->is_string()) return output->get<std::string>();
  if (!output->is_array()) return std::nullopt;
  std::optional<std::string> first;
  for (const json& e : *output) {
    if (!e.is_string()) continue;
    const std::string& u = e.get_ref<const std::string&>();
    if (!first) first = u;
    const std::string p = lower_path_part(u);
    if (p.ends_with(".mp4") || p.ends_with(".webm") || p.ends_with(".mov")) return u;
  }
  return first;
}

}  // namespace

VideoResult run_replicate_video_job(const ProviderVideoRequest& request) {
  const auto slash = request.model.find('/');
  // Exactly one slash is allowed: in "a/b/c" the part after the first slash still contains one and
  // fails. The npos test must come first, as npos + 1 would wrap to 0.
  if (slash == std::string::npos || !id_segment(std::string_view(request.model).substr(0, slash)) ||
      !id_segment(std::string_view(request.model).substr(slash + 1))) {
    return std::unexpected(video_error_of(MediaGenErrorKind::UnsupportedModel));
  }
  auto input = render_body(request);
  if (!input) return std::unexpected(video_failed("VIDEO_TEMPLATE_INVALID"));
  const auto start = Clock::now();
  const ProviderCallOptions create{
      seconds(120), request.api_key, {{"Prefer", "wait=60"}}, http::ProviderAuthStyle::Bearer};
  const ProviderCallOptions poll = bearer(request);
  const json body = {{"input", std::move(*input)}};
  auto created = call_provider_json(create, "POST",
                                    request.endpoint + "/" + request.model + "/predictions", &body);
  if (!created) return std::unexpected(created.error());
  // The poll address comes from the reply and must pass the check against the endpoint and the
  // provider's host. The status in this first reply is not read, so even a finished job is polled
  // once.
  auto poll_url = check_poll_url(request.endpoint,
                                 text_at(at(*created, "urls", "get")).value_or(""), kReplicateHost);
  if (!poll_url) return std::unexpected(poll_url.error());
  JobLoop loop;
  loop.poll_options = poll;
  loop.classify = [](const json& reply) -> PollOutcome {
    const auto status = text_at(at(reply, "status"));
    if (status == "failed" || status == "aborted" || status == "canceled") {
      if (auto e = text_at(at(reply, "error"))) return video_failed(*e);
      return video_failed("VIDEO_FAILED");
    }
    if (status == "succeeded") {
      if (auto url = replicate_output_url(at(reply, "output"))) return Finished{*url};
      return video_failed(output_preview(at(reply, "output")));
    }
    return Pending{};
  };
  loop.interval = milliseconds(5000);
  loop.download_policy = {MediaUrlPolicy::Kind::AnyHttps, {}};
  const json created_reply = *created;
  // Ignores the poll URL it is given, since cancelling has its own address in the creation reply.
  // That address is checked only now, so a missing one does not fail a job that is never
  // cancelled.
  loop.on_cancel = [&request, poll, created_reply](const std::string&) {
    auto cancel_url =
        check_poll_url(request.endpoint, text_at(at(created_reply, "urls", "cancel")).value_or(""),
                       kReplicateHost);
    if (cancel_url) (void)call_provider_json(poll, "POST", *cancel_url, nullptr);
  };
  return poll_until_done(request, loop, *poll_url, start);
}

// Submits to a queue whose status and result live at separate addresses. poll_until_done expects
// the poll reply to hold the video, so this adapter runs its own loop and fetches the result after
// it.
VideoResult run_fal_video_job(const ProviderVideoRequest& request) {
  bool valid = true;
  std::size_t segments = 0;
  std::string_view rest = request.model;
  for (;;) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    ++segments;
    // id_segment lets dots through, so "." and ".." are refused here; in a path they would change
    // which address is called. An empty part, as in "a//b", already fails id_segment.
    if (!id_segment(part) || part == "." || part == "..") valid = false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (!valid || segments < 2) {
    return std::unexpected(video_error_of(MediaGenErrorKind::UnsupportedModel));
  }
  auto body = render_body(request);
  if (!body) return std::unexpected(video_failed("VIDEO_TEMPLATE_INVALID"));
  const auto start = Clock::now();
  const ProviderCallOptions options{
      kCallTimeout, request.api_key, {}, http::ProviderAuthStyle::Key};
  auto submitted =
      call_provider_json(options, "POST", request.endpoint + "/" + request.model, &*body);
  if (!submitted) return std::unexpected(submitted.error());
  auto status_url = check_poll_url(
      request.endpoint, text_at(at(*submitted, "status_url")).value_or(""), kFalQueueHost);
  if (!status_url) return std::unexpected(status_url.error());
  // Checked before the first poll, so an unusable result address is reported at once and not after
  // minutes of waiting.
  auto response_url = check_poll_url(
      request.endpoint, text_at(at(*submitted, "response_url")).value_or(""), kFalQueueHost);
  if (!response_url) return std::unexpected(response_url.error());
  const auto cancel = [&]() -> VideoResult {
    auto url = check_poll_url(request.endpoint, text_at(at(*submitted, "cancel_url")).value_or(""),
                              kFalQueueHost);
    if (url) (void)call_provider_json(options, "PUT", *url, nullptr);
    return std::unexpected(video_error_of(MediaGenErrorKind::Cancelled));
  };
  // The loop below reads the flag only after a poll, so a cancel raised during the submission is
  // caught here.
  if (cancelled(request.cancel)) return cancel();
  const auto deadline = start + kJobDeadline;
  for (;;) {
    if (Clock::now() >= deadline) return std::unexpected(video_failed("PROVIDER_TIMEOUT"));
    auto status = call_provider_json(options, "GET", *status_url, nullptr);
    if (!status) return std::unexpected(status.error());
    // Only "COMPLETED" leaves the loop. Any other status, an unknown one included, keeps it
    // waiting until the deadline.
    if (text_at(at(*status, "status")) == "COMPLETED") break;
    if (!wait_unless_cancelled(milliseconds(5000), request.cancel) || cancelled(request.cancel)) {
      return cancel();
    }
  }
  auto result = call_provider_json(options, "GET", *response_url, nullptr);
  if (!result) return std::unexpected(result.error());
  // A result may hold one video or a list. The single one is preferred, and of a list only the
  // first entry is looked at.
  std::optional<std::string> url = text_at(at(*result, "video", "url"));
  if (!url) {
    const json* videos = at(*result, "videos");
    if (videos && videos->is_array() && !videos->empty()) {
      url = text_at(at(videos->front(), "url"));
    }
  }
  if (!url) return std::unexpected(video_failed(output_preview(&*result)));
  return download_video({MediaUrlPolicy::Kind::AnyHttps, {}}, request.endpoint, *url, std::nullopt);
}

VideoResult run_video_generation(const VideoGenerationSettings& settings, std::string_view prompt,
                                 const std::atomic<bool>& cancel) {
  // Platform jobs branch off first, so the catalogue, size, duration and prompt checks below do
  // not apply to them.
  if (settings.platform) return run_platform_video_job(settings, prompt, cancel);
  std::optional<std::string_view> provider;
  if (settings.provider) provider = *settings.provider;
  std::optional<std::string_view> configured;
  // A blank endpoint counts as not configured, so the model lookup and the endpoint choice both
  // see no override.
  if (!helpers::trim_white_space(settings.endpoint).empty()) configured = settings.endpoint;
  auto found = video_model_options(provider, settings.model, configured);
  if (!found) return std::unexpected(video_error_of(MediaGenErrorKind::UnsupportedModel));
  const auto [family, model] = *found;
  auto endpoint = image_generation_endpoint(family->endpoint, configured);
  if (!endpoint) return std::unexpected(video_error_of(MediaGenErrorKind::EndpointMismatch));
  auto size = video_option_allowed(model->options, settings.aspect_ratio, settings.resolution);
  if (!size) {
    return std::unexpected(
        video_failed("unsupported size " + settings.aspect_ratio + " " + settings.resolution));
  }
  if (!video_duration_allowed(*model, settings.duration)) {
    // The message shows the value in the form "Some(7)", or "None" when no duration was set.
    return std::unexpected(video_failed(
        "unsupported duration " +
        (settings.duration ? "Some(" + std::to_string(*settings.duration) + ")" : "None")));
  }
  // The limit counts UTF-16 units, not bytes or characters: an emoji uses two of them.
  if (utf16_length(prompt) > model->prompt_limit) {
    return std::unexpected(video_failed("VIDEO_PROMPT_TOO_LONG"));
  }
  ProviderVideoRequest request;
  request.endpoint = std::move(*endpoint);
  request.api_key = settings.api_key.value;
  request.model = std::string(helpers::trim_white_space(settings.model));
  // The adapters read the size form and audio support through this pointer, so the entry has to
  // stay alive until the job returns.
  request.model_entry = model;
  request.size = std::string(*size);
  request.template_text = settings.template_text;
  request.prompt = std::string(prompt);
  request.ratio = settings.aspect_ratio;
  request.resolution = settings.resolution;
  request.duration = settings.duration;
  request.generate_audio = settings.audio && model->audio;
  request.cancel = &cancel;
  // The numbers must agree with the protocol values in the model catalogue. A value without a case
  // here ends as UnsupportedModel.
  switch (family->protocol) {
    case 0:
      return run_xai_video_job(request);
    case 1:
      return run_dashscope_video_job(request);
    case 2:
      return run_volcengine_video_job(request);
    case 3:
      return run_gemini_video_job(request);
    case 4:
      return run_runway_video_job(request);
    case 5:
      return run_replicate_video_job(request);
    case 6:
      return run_fal_video_job(request);
    default:
      break;
  }
  return std::unexpected(video_error_of(MediaGenErrorKind::UnsupportedModel));
}

}  // namespace lorvex::media
