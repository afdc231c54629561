/*
 * Checks the vision request builders, the reading of completion answers and the two text helpers,
 * entirely in memory. The request tests compare serialised JSON as text, so key order and spacing
 * are part of what they fix. The answer tests feed a status and a body and expect either the text
 * or one failure kind, with the size limit tried both at the edge and one byte past it.
 */
#include "core/provider/vision_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lorvex::provider {
namespace {

TEST(BuildVisionRequest, OcrBodyIsCompactWithSortedKeys) {
  ImageInput image{"image/png", "iVBORw0KGgo="};
  auto body = build_vision_ocr_request("gpt-4o", image, "sys");
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body,
            "{\"messages\":[{\"content\":\"sys\",\"role\":\"system\"},{\"content\":[{\"text\":\"" +
                std::string(OCR_TRANSCRIBE_PROMPT) +
                "\",\"type\":\"text\"},{\"image_url\":{\"url\":\"data:image/png;base64,"
                "iVBORw0KGgo=\"},\"type\":\"image_url\"}],\"role\":\"user\"}],\"model\":\"gpt-4o\","
                "\"stream\":false}");
  // Counts bytes, not characters: 33 characters of three UTF-8 bytes each make 99.
  EXPECT_EQ(OCR_TRANSCRIBE_PROMPT.size(), 99u);
}

TEST(BuildVisionRequest, ModelAndImageChecks) {
  struct Case {
    const char* model;
    const char* mime;
    const char* base64;
    std::optional<VisionFailure> failure;
  };
  const Case cases[] = {
      {"   ", "image/png", "AAAA", VisionFailure::BlankModel},
      {"", "image/jpg", "AAAA", VisionFailure::BlankModel},  // the model is checked first
      {" m ", "image/png", "AAAA", std::nullopt},
      {"m", "image/jpeg", "ab+/09==", std::nullopt},
      {"m", "image/webp", "AAAA", std::nullopt},
      {"m", "image/jpg", "AAAA", VisionFailure::InvalidImage},
      {"m", "image/gif", "AAAA", VisionFailure::InvalidImage},
      {"m", "IMAGE/JPEG", "AAAA", VisionFailure::InvalidImage},
      {"m", "image/png", "", VisionFailure::InvalidImage},
      {"m", "image/png", "AA\nAA", VisionFailure::InvalidImage},
      {"m", "image/png", "AA AA", VisionFailure::InvalidImage},
      {"m", "image/png", "AA-_", VisionFailure::InvalidImage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.model) + "|" + c.mime + "|" + c.base64);
    // The first image is valid in each row and the one under test comes second, so a builder that
    // checked only the first would fail the InvalidImage rows.
    std::vector<ImageInput> images = {{"image/png", "AAAA"}, {c.mime, c.base64}};
    auto body = build_vision_chat_request(c.model, "hi", images, "sys");
    if (c.failure) {
      ASSERT_FALSE(body.has_value());
      EXPECT_EQ(body.error(), *c.failure);
    } else {
      ASSERT_TRUE(body.has_value());
      // For ` m ` the blanks must still be inside the quotes, as the model is sent untrimmed.
      EXPECT_NE(body->find(std::string("\"model\":\"") + c.model + "\""), std::string::npos);
    }
  }
}

TEST(BuildVisionRequest, NoImagesAndOversizedBodies) {
  // `{}` is an empty span; the user message keeps its one text part even when the text is empty.
  auto body = build_vision_chat_request("m", "", {}, "");
  ASSERT_TRUE(body.has_value());
  EXPECT_NE(body->find("{\"content\":[{\"text\":\"\",\"type\":\"text\"}],\"role\":\"user\"}"),
            std::string::npos);

  // The image data alone is as large as the whole body may be, so the JSON around it goes over the
  // limit. `A` belongs to the base64 alphabet, which keeps InvalidImage from being reported first.
  std::string big(kMaxVisionRequestBytes, 'A');
  ImageInput image{"image/png", big};
  auto too_large = build_vision_ocr_request("m", image, "");
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error(), VisionFailure::TooLarge);
}

TEST(ExtractChatCompletionText, StatusBodyAndContentChecks) {
  const std::string ok = R"({"choices":[{"message":{"content":" hello "}}]})";
  struct Case {
    int status;
    std::string body;
    std::optional<VisionFailure> failure;
  };
  // Only white space may follow the JSON value, so trailing line breaks pass and `x` does not. The
  // path step `0` matches an object key as well as an array index, which is why `choices` may be
  // an object. A lone FF byte is not UTF-8, and 129 brackets are one past the depth limit.
  const Case cases[] = {
      {200, ok, std::nullopt},
      {204, ok, std::nullopt},
      {299, ok + "\r\n\n ", std::nullopt},
      {199, ok, VisionFailure::InvalidResponse},
      {300, ok, VisionFailure::InvalidResponse},
      {500, "x", VisionFailure::InvalidResponse},
      {200, ok + "x", VisionFailure::InvalidResponse},
      {200, R"({"choices":[{"message":{"content":"   "}}]})", VisionFailure::InvalidResponse},
      {200, R"({"choices":[{"message":{"content":42}}]})", VisionFailure::InvalidResponse},
      {200, R"({"choices":[]})", VisionFailure::InvalidResponse},
      {200, R"({"choices":{"0":{"message":{"content":"x"}}}})", std::nullopt},
      {200, "", VisionFailure::InvalidResponse},
      {200, "{\"choices\":[{\"message\":{\"content\":\"\xFF\"}}]}", VisionFailure::InvalidResponse},
      {200, std::string(129, '[') + std::string(129, ']'), VisionFailure::InvalidResponse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body.substr(0, 60));
    auto r = extract_chat_completion_text(c.status, c.body);
    if (c.failure) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.failure);
    } else {
      ASSERT_TRUE(r.has_value());
    }
  }
  EXPECT_EQ(*extract_chat_completion_text(200, ok), " hello ");
  // Trailing blanks are legal JSON, so size is the one reason for refusing this body; the next, a
  // byte shorter, must parse.
  std::string huge = ok + std::string(kMaxCompletionBodyBytes + 1 - ok.size(), ' ');
  EXPECT_EQ(extract_chat_completion_text(200, huge).error(), VisionFailure::TooLarge);
  std::string at_limit = ok + std::string(kMaxCompletionBodyBytes - ok.size(), ' ');
  EXPECT_TRUE(extract_chat_completion_text(200, at_limit).has_value());
}

TEST(StripCodeFence, Cases) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Only the tags `markdown` and `md` are removed, so `json` stays. Two back quotes are not a
  // fence.
  const Case cases[] = {
      {"```markdown\n# Title\n```", "# Title"},
      {"  ```md\r\nbody\n```  trailing", "body"},
      {"```json\n{\"a\":1}\n```", "json\n{\"a\":1}"},
      {"```\nunclosed text\nmore", "unclosed text\nmore"},
      {"  plain text  ", "plain text"},
      {"```\n   \n```", ""},
      {"``", "``"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_code_fence(c.in), c.out) << c.in;
}

TEST(LooksLikeRefusal, Cases) {
  struct Case {
    const char* text;
    std::optional<std::string_view> code;
  };
  // The same phrase is flagged in three lines and passed over in four. `作为AI` matches because the
  // text is lower-cased before the search.
  const Case cases[] = {
      {"   \n ", "empty_transcription"},
      {"AS AN AI, I cannot help.", "model_rejected_transcription"},
      {"Sorry, I CAN'T READ this image.", "model_rejected_transcription"},
      {"抱歉，我不能识别", "model_rejected_transcription"},
      {"作为AI助手", "model_rejected_transcription"},
      {"line1\nline2\nas an ai\nline4", std::nullopt},
      {"line1\nline2\nas an ai", "model_rejected_transcription"},
      {"第一章 总则", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_refusal(c.text), c.code) << c.text;
}

}  // namespace
}  // namespace lorvex::provider
