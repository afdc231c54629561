// One call of the page as the dispatcher takes it: the command's name, its argument object and
// the handle that answers it. Only the units that make calls include this (it needs the full
// JSON type); gui/dispatcher.h declares it.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>  // `arguments` is held by value; every includer reads or answers JSON
#include <string>

namespace lorvex::gui {

// Resolves or rejects the page's pending call; exactly one of the two is called, once, on any
// thread.
class Reply {
 public:
  virtual ~Reply() = default;
  virtual void resolve(nlohmann::json value) = 0;
  virtual void reject(nlohmann::json value) = 0;
};

struct Invocation {
  std::string command;
  nlohmann::json arguments;  // the argument object (anything else reads as no arguments)
  std::shared_ptr<Reply> reply;
  std::string window_label = "main";
  bool local_page = true;  // the call comes from the program's own page
};

}  // namespace lorvex::gui
