// QR question recognition: the worked examples, the phrases that reach the model, and the
// normalised text of each.
#include "core/chat/qr_question.h"

#include <gtest/gtest.h>

namespace lorvex::chat {
namespace {

TEST(QrQuestion, PeelsPolitenessParticlesAndPunctuation) {
  struct Case {
    const char* text;
    const char* normalized;
    bool question;
  };
  const Case cases[] = {
      {"请帮我扫描一下这个二维码吧？", "扫描这个二维码", true},
      {"扫一下", "扫", true},
      {"扫码吧", "扫码", true},
      {"Please scan the QR code!", "scan the qr code", true},
      {"  SCAN QR CODE. ", "scan qr code", true},
      {"麻烦你识别一下二维码呢。", "识别二维码", true},
      {"那再扫一扫啊！！", "扫一扫", true},
      {"", "", true},
      {" ？！。 ", "", true},
      {"请吧", "", true},
      {"能帮我扫一下吗", "能帮我扫", false},
      {"二维码", "二维码", false},
      {"please", "please", false},
      {"scan this document", "scan this document", false},
      {"扫描二维码并翻译", "扫描二维码并翻译", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_qr_question(c.text), c.normalized) << c.text;
    EXPECT_EQ(is_qr_question(c.text), c.question) << c.text;
  }
}

}  // namespace
}  // namespace lorvex::chat
