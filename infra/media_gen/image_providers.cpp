// Image provider dialects; see image_providers.h.
#include "infra/media_gen/image_providers.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/base/percent_encoding.h"
#include "core/base/utf8.h"
#include "core/helpers/base64.h"
#include "core/helpers/unicode_text.h"
#include "core/url/url.h"
#include "infra/common/ids.h"
#include "infra/media_gen/json_members.h"
#include "infra/media_settings/image_size.h"
#include "infra/media_settings/media_endpoint.h"

namespace lorvex::media {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Makes images through four styles of service API and returns them as bytes. call_image_provider
// finds the provider and model, settles the URL, packs it all into a Call and passes that to the
// function for the provider's style. Each of these builds a JSON body, posts it through send and
// reads the reply; comfyui instead queues a job and polls until it is done. A well-formed reply
// without an image is Blocked in the first three styles and IMAGE_COMFY_NO_OUTPUT in comfyui.
constexpr auto kImageRequestTimeout = seconds(300);
// Bounds the submission and each poll of a comfyui job, while kComfyJobLimit bounds the wait as a
// whole.
constexpr auto kComfyCallTimeout = seconds(30);
constexpr auto kComfyJobLimit = seconds(300);

ImageGenError image_error(MediaGenErrorKind kind, std::string message = {}) {
  return ImageGenError{kind, std::move(message)};
}
// Returns the unexpected wrapper, so functions with different result types can all write `return
// failed(...)`.
std::unexpected<ImageGenError> failed(std::string message = {}) {
  return std::unexpected(image_error(MediaGenErrorKind::Failed, std::move(message)));
}
std::unexpected<ImageGenError> blocked() {
  return std::unexpected(image_error(MediaGenErrorKind::Blocked));
}

using detail::array_member;
using detail::member;
using detail::string_member;

std::optional<std::string> decode_base64(std::string_view text) {
  auto bytes = helpers::base64_decode(text, helpers::Base64Alphabet::Standard, true);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// Any HTTP status counts as success here, so callers must check it themselves. An error means that
// the body could not be serialised or that provider_request failed. A null `body` sends none.
std::expected<http::ProviderHttpResponse, ImageGenError> send(
    std::string method, std::string url, std::string_view key, http::ProviderAuthStyle auth,
    const json* body, std::chrono::milliseconds timeout, std::uint64_t cap) {
  http::ProviderHttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.credential = std::string(key);
  request.auth_style = auth;
  request.timeout = timeout;
  request.max_response_bytes = cap;
  if (body) {
    // dump throws on a string that is not valid UTF-8, which a prompt may hold; that becomes a
    // plain failure.
    try {
      std::string buffer;
      buffer.reserve(128);
      buffer = body->dump();
      request.body = std::move(buffer);
    } catch (const json::exception&) {
      return failed();
    }
  }
  auto reply = http::provider_request(request);
  if (!reply) return failed(reply.error());
  return std::move(*reply);
}

bool success(const http::ProviderHttpResponse& r) { return r.status >= 200 && r.status <= 299; }

// For replies outside 2xx only. 401 and 403 are set apart so that a refused key can be told from
// other failures.
ImageGenError status_error(const http::ProviderHttpResponse& r) {
  std::string message = provider_error_message(r.body);
  if (r.status == 401 || r.status == 403) {
    return image_error(MediaGenErrorKind::Unauthorized, std::move(message));
  }
  return image_error(MediaGenErrorKind::Failed, std::move(message));
}

// Ignores case, hyphens and underscores and looks for parts of the code:
// "content_policy_violation" becomes "contentpolicyviolation", which contains "contentpolicy".
bool image_moderation_code(std::string_view code) {
  std::string stripped;
  for (char c : code) {
    if (c != '-' && c != '_') stripped.push_back(c);
  }
  const std::string lower = helpers::unicode_lower(stripped);
  for (std::string_view word : {"moderationblocked", "contentpolicy", "datainspection",
                                "sensitivecontent", "contentreview"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// A code inside "error" wins over one at the top level.
std::optional<std::string> error_code(std::string_view body) {
  auto parsed = parse_error_body(body);
  if (!parsed) return std::nullopt;
  if (const json* error = member(*parsed, "error")) {
    if (const std::string* code = string_member(*error, "code")) return *code;
  }
  if (const std::string* code = string_member(*parsed, "code")) return *code;
  return std::nullopt;
}

// Holds references and a view, so it must not outlive the settings, the provider tables or the
// prompt. `url` is already resolved, and `model_id` is trimmed and may be empty.
struct Call {
  const ImageGenerationSettings& settings;
  const ImageProvider& provider;
  const ImageModel& model;
  std::string url;
  std::string model_id;
  std::string_view prompt;
};

// Settles the size, posts the request, sorts the returned items into slots and then downloads
// those that came as URLs. One failed item fails the whole call; there is no partial result.
std::expected<std::vector<GeneratedImage>, ImageGenError> images_generation(const Call& c) {
  const ResolvedImageSize size =
      resolve_image_size(c.model.size_rule, c.settings.aspect_ratio, c.settings.size);
  // Refused before anything is sent.
  if (std::holds_alternative<NoImageSize>(size)) {
    return failed(unsupported_size_text(c.settings.aspect_ratio, c.settings.size));
  }
  json body = {{"model", c.model_id}, {"prompt", c.prompt}};
  // These two members go out only when the provider's entry asks for them; the reply is read for
  // base64 and for URLs either way.
  if (c.provider.api.send_n) body["n"] = 1;
  if (c.provider.api.ask_base64) body["response_format"] = "b64_json";
  // The size goes out either as one text under the provider's own field name or as a ratio and
  // resolution pair.
  if (const auto* pixels = std::get_if<PixelSize>(&size)) {
    body[std::string(c.provider.api.size_field)] = pixels->text;
  } else if (const auto* pair = std::get_if<AspectAndResolution>(&size)) {
    body["aspect_ratio"] = pair->aspect_ratio;
    body["resolution"] = pair->resolution;
  }
  auto reply = send("POST", c.url, c.settings.api_key.value, http::ProviderAuthStyle::Bearer, &body,
                    kImageRequestTimeout, kMaxImageReplyBytes);
  if (!reply) return std::unexpected(reply.error());
  if (!success(*reply)) {
    // Must come before status_error: a moderation refusal also arrives as an HTTP error and would
    // otherwise be reported as Failed, or as Unauthorized on a 403.
    if (auto code = error_code(reply->body); code && image_moderation_code(*code)) {
      return blocked();
    }
    return std::unexpected(status_error(*reply));
  }
  json parsed = json::parse(reply->body, nullptr, false);
  if (parsed.is_discarded()) return failed();
  // Each slot holds either decoded bytes or a URL still to fetch, in the service's order.
  struct Slot {
    std::optional<GeneratedImage> image;
    std::string url;
  };
  // Filled completely before the first download, so a bad base64 item fails the call without
  // fetching anything.
  std::vector<Slot> slots;
  for (const json& item : array_member(parsed, std::string(c.provider.api.image_list_member))) {
    // Base64 wins when an item has both members; an item with neither is skipped.
    if (const std::string* b64 = string_member(item, "b64_json")) {
      auto bytes = decode_base64(*b64);
      if (!bytes) return failed();
      slots.push_back({GeneratedImage{"image/png", std::move(*bytes)}, {}});
    } else if (const std::string* url = string_member(item, "url")) {
      slots.push_back({std::nullopt, *url});
    }
  }
  if (slots.empty()) return blocked();
  const MediaUrlPolicy policy = image_result_policy(c.provider);
  std::vector<GeneratedImage> out;
  for (Slot& slot : slots) {
    if (slot.image) {
      out.push_back(std::move(*slot.image));
      continue;
    }
    // This address comes from the reply, not from the settings, so the provider's policy decides
    // whether it may be fetched.
    if (!media_url_allowed(policy, c.url, slot.url)) return failed("IMAGE_URL_REFUSED");
    // The empty key keeps the API key out of a request to an address that the reply chose.
    auto file = send("GET", slot.url, {}, http::ProviderAuthStyle::Bearer, nullptr,
                     kImageRequestTimeout, kMaxImageReplyBytes);
    if (!file) return std::unexpected(file.error());
    // Only 200 will do here, not the whole 2xx range; a 404 gives "IMAGE_DOWNLOAD_404".
    if (file->status != 200) return failed("IMAGE_DOWNLOAD_" + std::to_string(file->status));
    // The type is a fixed label; neither the bytes nor the reply's headers are consulted for it.
    out.push_back(GeneratedImage{"image/png", std::move(file->body)});
  }
  return out;
}

std::expected<std::vector<GeneratedImage>, ImageGenError> gemini_interactions(const Call& c) {
  // The ratio and the size are sent just as the settings hold them; the other three styles first
  // resolve them against the model.
  json body = {
      {"model", c.model_id},
      {"store", false},
      {"input", json::array({{{"type", "text"}, {"text", c.prompt}}})},
      {"response_format",
       {{"type", "image"},
        {"aspect_ratio", c.settings.aspect_ratio},
        {"image_size", c.settings.size}}},
  };
  auto reply = send("POST", c.url, c.settings.api_key.value, http::ProviderAuthStyle::GoogleApiKey,
                    &body, kImageRequestTimeout, kMaxImageReplyBytes);
  if (!reply) return std::unexpected(reply.error());
  if (!success(*reply)) {
    // status_error already maps 401 and 403 to Unauthorized. This block finds a refused key under
    // other statuses, for example a 400 whose details give the reason "API_KEY_INVALID".
    if (reply->status != 401 && reply->status != 403) {
      json parsed = json::parse(reply->body, nullptr, false);
      bool key_refused = false;
      if (const json* error = member(parsed, "error")) {
        if (const std::string* s = string_member(*error, "status"); s && *s == "UNAUTHENTICATED") {
          key_refused = true;
        }
        for (const json& d : array_member(*error, "details")) {
          if (const std::string* r = string_member(d, "reason"); r && *r == "API_KEY_INVALID") {
            key_refused = true;
          }
        }
      }
      if (key_refused) {
        return std::unexpected(
            image_error(MediaGenErrorKind::Unauthorized, provider_error_message(reply->body)));
      }
    }
    return std::unexpected(status_error(*reply));
  }
  json parsed = json::parse(reply->body, nullptr, false);
  if (parsed.is_discarded()) return failed();
  const std::string* status = string_member(parsed, "status");
  // A missing status is treated like any other value that is not "completed", even though the HTTP
  // call succeeded.
  if (!status || *status != "completed") return blocked();
  std::vector<GeneratedImage> out;
  for (const json& step : array_member(parsed, "steps")) {
    const std::string* type = string_member(step, "type");
    // Only the model's own output counts; images in other steps are passed over.
    if (!type || *type != "model_output") continue;
    for (const json& part : array_member(step, "content")) {
      const std::string* kind = string_member(part, "type");
      if (!kind || *kind != "image") continue;
      const std::string* data = string_member(part, "data");
      // Parts of another type are skipped, but an image part without data or with bad base64 fails
      // the whole call.
      if (!data) return failed();
      auto bytes = decode_base64(*data);
      if (!bytes) return failed();
      const std::string* mime = string_member(part, "mime_type");
      out.push_back(GeneratedImage{mime ? *mime : "image/png", std::move(*bytes)});
    }
  }
  if (out.empty()) return blocked();
  return out;
}

// Uses the stored workflow as the base of the request body and lays the prompt, the size and the
// fixed output settings over it.
std::expected<std::vector<GeneratedImage>, ImageGenError> sd_webui(const Call& c) {
  auto dims = local_image_dimensions(c.model, c.settings.aspect_ratio, c.settings.size);
  if (!dims) return std::unexpected(dims.error());
  const std::string_view workflow = helpers::trim_white_space(c.settings.workflow);
  // With no stored workflow the base holds just a step count of 20.
  json body = json::parse(workflow.empty() ? std::string_view(R"({"steps": 20})") : workflow,
                          nullptr, false);
  // Also catches broken JSON, because a discarded value is not an object.
  if (!body.is_object()) return failed("IMAGE_TEMPLATE_INVALID");
  // These assignments follow the parse, so they win over template members of the same name. They
  // ask for one batch of one image, sent in the reply and not saved on the server.
  body["prompt"] = c.prompt;
  body["width"] = dims->first;
  body["height"] = dims->second;
  body["n_iter"] = 1;
  body["batch_size"] = 1;
  body["send_images"] = true;
  body["save_images"] = false;
  // Without a model id the template's own "override_settings" go out unchanged.
  if (!c.model_id.empty()) {
    json overrides = json::object();
    if (auto it = body.find("override_settings"); it != body.end()) {
      // Keeps the template's other overrides, so {"a": 1} ends up with both "a" and the
      // checkpoint. The object must be moved out before the erase destroys it, and a value that is
      // no object is dropped.
      if (it->is_object()) overrides = std::move(*it);
      body.erase(it);
    }
    overrides["sd_model_checkpoint"] = c.model_id;
    body["override_settings"] = std::move(overrides);
  }
  auto reply =
      send("POST", c.url + "/sdapi/v1/txt2img", c.settings.api_key.value,
           http::ProviderAuthStyle::Basic, &body, kImageRequestTimeout, kMaxImageReplyBytes);
  if (!reply) return std::unexpected(reply.error());
  if (!success(*reply)) return std::unexpected(status_error(*reply));
  json parsed = json::parse(reply->body, nullptr, false);
  if (parsed.is_discarded()) return failed();
  std::vector<GeneratedImage> out;
  for (const json& item : array_member(parsed, "images")) {
    if (!item.is_string()) continue;
    std::string_view text = item.get_ref<const std::string&>();
    // Strips a data URL prefix: "data:image/png;base64,iVBO" becomes "iVBO". Base64 has no comma
    // in its alphabet, so plain base64 passes unchanged.
    if (auto comma = text.find(','); comma != std::string_view::npos) {
      text.remove_prefix(comma + 1);
    }
    auto bytes = decode_base64(text);
    if (!bytes) return failed();
    out.push_back(GeneratedImage{"image/png", std::move(*bytes)});
  }
  if (out.empty()) return blocked();
  return out;
}

// The built-in text-to-image graph used when the user stored no workflow.
json builtin_workflow() {
  // A pair such as ["4", 0] refers to output 0 of node "4". The number markers are quoted so that
  // this text is valid JSON; fill_workflow_placeholders later replaces the whole string with a
  // number.
  return json::parse(R"({
    "3": {"class_type": "KSampler", "inputs": {"cfg": 7, "denoise": 1,
          "latent_image": ["5", 0], "model": ["4", 0], "negative": ["7", 0],
          "positive": ["6", 0], "sampler_name": "euler", "scheduler": "normal",
          "seed": "{{seed}}", "steps": 20}},
    "4": {"class_type": "CheckpointLoaderSimple", "inputs": {"ckpt_name": "{{checkpoint}}"}},
    "5": {"class_type": "EmptyLatentImage",
          "inputs": {"batch_size": 1, "height": "{{height}}", "width": "{{width}}"}},
    "6": {"class_type": "CLIPTextEncode", "inputs": {"clip": ["4", 1], "text": "{{prompt}}"}},
    "7": {"class_type": "CLIPTextEncode", "inputs": {"clip": ["4", 1], "text": ""}},
    "8": {"class_type": "VAEDecode", "inputs": {"samples": ["3", 0], "vae": ["4", 2]}},
    "9": {"class_type": "SaveImage", "inputs": {"filename_prefix": "lorvex", "images": ["8", 0]}}
  })");
}

std::uint64_t random_seed() {
  // The last eight bytes of a random version-4 UUID, read big-endian.
  const std::string uuid = common::new_uuid_v4();
  std::string hex;
  for (char ch : uuid) {
    if (ch != '-') hex.push_back(ch);
  }
  // Without hyphens a UUID has 32 hex digits, so digits 16 to 31 are exactly 64 bits and cannot
  // overflow. The version-4 layout fixes the top two of these bits to 10, so a seed is at least
  // 2^63.
  return std::stoull(hex.substr(16, 16), nullptr, 16);
}

// Collects the general error and the first node's error, joined by "; ". When neither is there,
// provider_error_message reads the body instead.
std::string comfy_prompt_error(std::string_view body) {
  json parsed = json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return provider_error_message(body);
  std::vector<std::string> texts;
  if (const json* error = member(parsed, "error")) {
    if (const std::string* m = error->is_object() ? string_member(*error, "message") : nullptr) {
      texts.push_back(*m);
    } else if (error->is_string()) {
      texts.push_back(error->get<std::string>());
    }
  }
  if (const json* nodes = member(parsed, "node_errors");
      nodes && nodes->is_object() && !nodes->empty()) {
    // Only the first faulty node is reported, in the form "node 4 (CheckpointLoaderSimple):
    // message details", with "?" for a missing class.
    const auto first = nodes->begin();
    const std::string* cls = string_member(first.value(), "class_type");
    std::string message;
    std::string details;
    const json& errors = array_member(first.value(), "errors");
    if (!errors.empty()) {
      if (const std::string* m = string_member(errors.front(), "message")) message = *m;
      if (const std::string* d = string_member(errors.front(), "details")) details = *d;
    }
    texts.push_back("node " + first.key() + " (" + (cls ? *cls : std::string("?")) +
                    "): " + message + " " + details);
  }
  if (texts.empty()) return provider_error_message(body);
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) joined += "; ";
    joined += texts[i];
  }
  // Cut by characters, not bytes, so a multi-byte character is not split.
  return std::string(base::utf8_prefix_chars(joined, 400));
}

// Submits the graph, asks for its history every half second until an entry appears, then downloads
// the first output image. A failed poll ends the call and is not retried.
std::expected<std::vector<GeneratedImage>, ImageGenError> comfyui(const Call& c) {
  auto dims = local_image_dimensions(c.model, c.settings.aspect_ratio, c.settings.size);
  if (!dims) return std::unexpected(dims.error());
  const std::string_view workflow_text = helpers::trim_white_space(c.settings.workflow);
  json workflow;
  if (workflow_text.empty()) {
    // Only the built-in graph insists on a model id, since it has nothing else to name a
    // checkpoint; a stored workflow may contain its own.
    if (c.model_id.empty()) return failed("IMAGE_MODEL_REQUIRED");
    workflow = builtin_workflow();
  } else {
    workflow = json::parse(workflow_text, nullptr, false);
    if (workflow.is_discarded()) return failed("IMAGE_TEMPLATE_INVALID");
  }
  // Fills the markers of a built-in or stored graph alike, with a new seed on each call.
  fill_workflow_placeholders(workflow, c.prompt, c.model_id, random_seed(), dims->first,
                             dims->second);
  std::string prompt_id = common::new_uuid_v4();
  json body = {{"prompt", std::move(workflow)},
               {"prompt_id", prompt_id},
               {"client_id", common::new_uuid_v4()}};
  const std::string& key = c.settings.api_key.value;
  // Started before the submission, so that time counts towards the job limit too.
  const auto start = Clock::now();
  auto reply = send("POST", c.url + "/prompt", key, http::ProviderAuthStyle::Bearer, &body,
                    kComfyCallTimeout, kMaxJsonReplyBytes);
  if (!reply) return std::unexpected(reply.error());
  if (!success(*reply)) {
    // Maps the status as status_error does, but takes the message from comfy_prompt_error, which
    // can name the faulty node.
    const auto kind = reply->status == 401 || reply->status == 403 ? MediaGenErrorKind::Unauthorized
                                                                   : MediaGenErrorKind::Failed;
    return std::unexpected(image_error(kind, comfy_prompt_error(reply->body)));
  }
  json accepted = json::parse(reply->body, nullptr, false);
  // The history is looked up by this id, so one given by the server replaces the one sent. Without
  // it the sent id stays in use.
  if (const std::string* id = string_member(accepted, "prompt_id")) prompt_id = *id;
  for (;;) {
    const auto elapsed = Clock::now() - start;
    // Tested at the top of each round, so the `continue` below cannot wait forever.
    if (elapsed >= kComfyJobLimit) return failed(std::string(http::kProviderTimeout));
    std::this_thread::sleep_for(milliseconds(500));
    // Shortens the last polls: at 290 s elapsed 10 s are left, so the poll gets 10 s instead of
    // 30.
    const auto left = std::chrono::duration_cast<milliseconds>(kComfyJobLimit - elapsed);
    auto history =
        send("GET", c.url + "/history/" + prompt_id, key, http::ProviderAuthStyle::Bearer, nullptr,
             std::min<milliseconds>(kComfyCallTimeout, left), kMaxJsonReplyBytes);
    if (!history) return std::unexpected(history.error());
    if (!success(*history)) return std::unexpected(status_error(*history));
    json parsed = json::parse(history->body, nullptr, false);
    if (parsed.is_discarded()) return failed();
    const json* entry = member(parsed, prompt_id);
    // No entry yet means that the job is still queued or running.
    if (!entry || entry->is_null()) continue;
    if (const json* status = member(*entry, "status")) {
      // Must come before the search for an output, or a failed run would be reported as one
      // without an image.
      if (const std::string* s = string_member(*status, "status_str"); s && *s == "error") {
        return failed(comfy_execution_error_message(*entry));
      }
    }
    auto output = first_comfy_output_image(*entry);
    // An entry that is there is taken as final, so a missing image is an error and not a reason to
    // poll again.
    if (!output) return failed("IMAGE_COMFY_NO_OUTPUT");
    auto view = url::parse_url(c.url + "/view");
    if (!view) return std::unexpected(image_error(MediaGenErrorKind::EndpointMismatch));
    std::string view_url = view->serialize();
    // Each value is encoded, so a "&" or "=" in a file name cannot break up the query.
    view_url += "?filename=" + base::form_url_encode(output->filename);
    view_url += "&subfolder=" + base::form_url_encode(output->subfolder);
    view_url += "&type=" + base::form_url_encode(output->type);
    const auto spent = Clock::now() - start;
    // Held at zero once the limit has passed, so the difference is never negative.
    const milliseconds remaining =
        spent >= kComfyJobLimit ? milliseconds(0)
                                : std::chrono::duration_cast<milliseconds>(kComfyJobLimit - spent);
    // The larger of the two: with 100 s spent the download gets 200 s, and near the limit it still
    // gets 30 s, so a finished image is not lost for lack of time.
    auto file = send("GET", view_url, key, http::ProviderAuthStyle::Bearer, nullptr,
                     std::max<milliseconds>(kComfyCallTimeout, remaining), kMaxImageReplyBytes);
    if (!file) return std::unexpected(file.error());
    if (!success(*file)) return std::unexpected(status_error(*file));
    std::vector<GeneratedImage> out;
    out.push_back(GeneratedImage{"image/png", std::move(file->body)});
    return out;
  }
}

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again and the loop ends. `from` must not be empty.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

}  // namespace

// Plain providers, and any value without a case, end in Deny, so a new dialect gets no downloads
// until it is given a case here.
MediaUrlPolicy image_result_policy(const ImageProvider& provider) {
  switch (provider.api.dialect) {
    case OpenAiImageDialect::dashscope:
      return MediaUrlPolicy{MediaUrlPolicy::Kind::HostSuffix,
                            std::string(provider.api.domain_suffix)};
    case OpenAiImageDialect::siliconflow:
      return MediaUrlPolicy{MediaUrlPolicy::Kind::AnyHttps, {}};
    case OpenAiImageDialect::plain:
      break;
  }
  return MediaUrlPolicy{MediaUrlPolicy::Kind::Deny, {}};
}

// Changes the tree in place, going down through arrays and objects; numbers, booleans and nulls
// stay as they are.
void fill_workflow_placeholders(json& value, std::string_view prompt, std::string_view checkpoint,
                                std::uint64_t seed, std::uint32_t width, std::uint32_t height) {
  if (value.is_string()) {
    // Refers into `value`, so `s` must not be used after an assignment below.
    const std::string& s = value.get_ref<const std::string&>();
    // The three number markers must be the whole string: "{{seed}}" becomes a number, while "a
    // {{seed}}" stays as text.
    if (s == "{{seed}}") {
      value = seed;
    } else if (s == "{{width}}") {
      value = width;
    } else if (s == "{{height}}") {
      value = height;
    } else {
      // The prompt goes in last, so a "{{checkpoint}}" typed by the user stays as typed; in the
      // other order it would be replaced.
      value = replace_all(replace_all(s, "{{checkpoint}}", checkpoint), "{{prompt}}", prompt);
    }
    return;
  }
  if (value.is_array() || value.is_object()) {
    // Iterating over an object yields its values, so markers in member names are not touched.
    for (json& child : value)
      fill_workflow_placeholders(child, prompt, checkpoint, seed, width, height);
  }
}

// Takes the first image of the first node that has a usable one. The parser keeps members sorted
// by name as text, so node "10" comes before node "9".
std::optional<ComfyOutputImage> first_comfy_output_image(const json& entry) {
  const json* outputs = member(entry, "outputs");
  if (!outputs || !outputs->is_object()) return std::nullopt;
  for (const auto& [node, output] : outputs->items()) {
    const json& images = array_member(output, "images");
    if (images.empty() || !images.front().is_object()) continue;
    const std::string* filename = string_member(images.front(), "filename");
    if (!filename) continue;
    const std::string* subfolder = string_member(images.front(), "subfolder");
    const std::string* type = string_member(images.front(), "type");
    // Without a type the "output" folder is assumed, and without a subfolder its top level.
    return ComfyOutputImage{*filename, subfolder ? *subfolder : std::string(),
                            type ? *type : std::string("output")};
  }
  return std::nullopt;
}

std::string comfy_execution_error_message(const json& entry) {
  const json* status = member(entry, "status");
  const json& messages = status ? array_member(*status, "messages") : array_member(entry, "");
  for (const json& m : messages) {
    // Each message is an array that starts with its name, such as ["execution_error", {...}];
    // those of another shape or name are skipped.
    if (!m.is_array() || m.empty() || !m.front().is_string() ||
        m.front().get_ref<const std::string&>() != "execution_error") {
      continue;
    }
    // Missing details are read as an empty object, so the text is still built, with "?" as the
    // node. With both members it reads like "out of memory (KSampler)".
    const json details = m.size() > 1 && m[1].is_object() ? m[1] : json::object();
    const std::string* exception = string_member(details, "exception_message");
    const std::string* node_type = string_member(details, "node_type");
    std::string text(helpers::trim_white_space(exception ? *exception : std::string()));
    text += " (";
    text += node_type ? *node_type : std::string("?");
    text += ")";
    return std::string(base::utf8_prefix_chars(text, 400));
  }
  return "IMAGE_COMFY_EXECUTION_FAILED";
}

std::expected<std::vector<GeneratedImage>, ImageGenError> call_image_provider(
    const ImageGenerationSettings& settings, std::string_view prompt) {
  std::optional<std::string_view> provider_id;
  if (settings.provider) provider_id = *settings.provider;
  std::optional<std::string_view> endpoint;
  // A blank endpoint counts as not set, so the lookups below get nullopt and not white space.
  if (!helpers::trim_white_space(settings.endpoint).empty()) endpoint = settings.endpoint;
  auto found = image_model_options(provider_id, settings.model, endpoint);
  if (!found) return std::unexpected(image_error(MediaGenErrorKind::UnsupportedModel));
  const auto [provider, model] = *found;
  auto url = image_generation_endpoint(provider->endpoint, endpoint);
  if (!url) return std::unexpected(image_error(MediaGenErrorKind::EndpointMismatch));
  // The references in `call` stay valid because it is used only inside this function.
  const Call call{settings,
                  *provider,
                  *model,
                  std::move(*url),
                  std::string(helpers::trim_white_space(settings.model)),
                  prompt};
  // With no default label a compiler can warn about a style that has no case; the return below
  // covers values outside the enum.
  switch (provider->api.style) {
    case ImageApiStyle::openai_compatible:
      return images_generation(call);
    case ImageApiStyle::gemini:
      return gemini_interactions(call);
    case ImageApiStyle::sd_webui:
      return sd_webui(call);
    case ImageApiStyle::comfyui:
      return comfyui(call);
  }
  return std::unexpected(image_error(MediaGenErrorKind::UnsupportedModel));
}

}  // namespace lorvex::media
