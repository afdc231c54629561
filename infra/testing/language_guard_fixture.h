// Tests that switch the interface language put the previous one back when they end.
#pragma once

#include "infra/i18n/language.h"

namespace lorvex::i18n {

class LanguageGuard {
 public:
  LanguageGuard() : saved_(current_language()) {}
  ~LanguageGuard() { set_current_language(saved_); }

 private:
  Language saved_;
};

}  // namespace lorvex::i18n
