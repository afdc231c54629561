/*
 * Checks the exact matching of the parsers, chosen entries of the word tables and the full wording
 * of the two error texts. The tables depend on position, so the samples include first and last
 * entries, where a shifted table shows up.
 */
#include "core/chat/enumeration_words.h"

#include <gtest/gtest.h>

namespace lorvex::chat {
namespace {

TEST(EnumerationWords, ParseExactWords) {
  EXPECT_EQ(parse_agent_task_status("queued"), AgentTaskStatus::Queued);
  EXPECT_EQ(parse_agent_task_status("cancelled"), AgentTaskStatus::Cancelled);
  // Differs from the stored word in case alone, and the next input in one leading space alone;
  // either is enough to be refused.
  EXPECT_FALSE(parse_agent_task_status("Running").has_value());
  EXPECT_FALSE(parse_agent_task_status(" running").has_value());
  EXPECT_EQ(parse_agent_suspend_reason("interrupted"), AgentSuspendReason::Interrupted);
  EXPECT_FALSE(parse_agent_suspend_reason("").has_value());
  EXPECT_EQ(parse_speech_language("  yue\t"), SpeechLanguage::Yue);
  EXPECT_EQ(parse_speech_language("auto"), SpeechLanguage::Auto);
  // Trimming does not loosen the match: case still counts, and "zh-CN" fails although it begins
  // with a known word.
  for (const char* bad : {"ZH", "zh-CN", "", "en_us", "fr"})
    EXPECT_FALSE(parse_speech_language(bad).has_value()) << bad;
}

TEST(EnumerationWords, DisplayWords) {
  EXPECT_EQ(skill_domain_word(SkillDomain::Legal), "legal");
  EXPECT_EQ(skill_domain_word(SkillDomain::Creative), "creative");
  EXPECT_EQ(remote_error_code_word(RemoteErrorCode::InvalidInput), "INVALID_INPUT");
  // Entry 7, and entry 20 below, lie inside the table, so a word lost or added before them is
  // noticed even if the first entry is right.
  EXPECT_EQ(remote_error_code_word(RemoteErrorCode::ResourceNotFoundOrForbidden),
            "RESOURCE_NOT_FOUND_OR_FORBIDDEN");
  EXPECT_EQ(remote_error_code_word(RemoteErrorCode::EditorStreamReplayed),
            "EDITOR_STREAM_REPLAYED");
  EXPECT_EQ(remote_error_code_word(RemoteErrorCode::CoverInvalid), "COVER_INVALID");
}

TEST(SolutionItemErrorText, PrefixAndLimits) {
  EXPECT_EQ(solution_item_error_text({SolutionItemErrorKind::DuplicateNumber, 3}),
            "第 3 题：同一次提交里题号重复");
  // Same kind as above but without an item: the sentence stays and the prefix goes.
  EXPECT_EQ(solution_item_error_text({SolutionItemErrorKind::DuplicateNumber, std::nullopt}),
            "同一次提交里题号重复");
  EXPECT_EQ(solution_item_error_text({SolutionItemErrorKind::TooManyItems, std::nullopt}),
            "一次最多提交 10 题，请分批提交");
  // The item is the refused number itself, so 201 appears in the prefix although it lies outside
  // the range the sentence names.
  EXPECT_EQ(solution_item_error_text({SolutionItemErrorKind::NumberOutOfRange, 201}),
            "第 201 题：题号必须在 1 到 200 之间");
  EXPECT_EQ(solution_item_error_text({SolutionItemErrorKind::BadOptionContent, 1}),
            "第 1 题：选项内容不能为空且不超过 500 字");
  EXPECT_EQ(solution_item_error_text({SolutionItemErrorKind::ReferencesNotAllowed, std::nullopt}),
            "来源为 attachment 或 model 时 refs 必须为空");
}

TEST(ObjectStorageErrorText, Variants) {
  using K = ObjectStorageError::Kind;
  // The values follow the field order kind, reason, status, code, message, so the unused reason
  // needs an empty string before 403.
  EXPECT_EQ(object_storage_error_text({K::Response, "", 403, "AccessDenied", "no way"}),
            "storage error 403 AccessDenied: no way");
  EXPECT_EQ(object_storage_error_text({K::ProfileInvalid, "bucket missing"}),
            "storage profile invalid: bucket missing");
  EXPECT_EQ(object_storage_error_text({K::KeyInvalid}), "storage key invalid");
  EXPECT_EQ(object_storage_error_text({K::Transport, "timeout"}),
            "storage transport error: timeout");
  EXPECT_EQ(object_storage_error_text({K::ResponseMalformed, "xml"}),
            "storage response malformed: xml");
  ObjectStorageError big{K::FolderTooLarge};
  // limit is the last field; setting it by name avoids filling in the four between kind and limit.
  big.limit = 10000;
  EXPECT_EQ(object_storage_error_text(big), "folder exceeds maximum object limit of 10000");
}

}  // namespace
}  // namespace lorvex::chat
