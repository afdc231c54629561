// Version comparison and `docs diff`: see version_diff.h.
#include "cli/commands/version_diff.h"

#include <optional>
#include <vector>

#include "cli/commands/command_vault.h"
#include "cli/commands/error_texts.h"
#include "cli/commands/number_words.h"
#include "cli/output/terminal.h"
#include "cli/output/text_fit.h"
#include "core/helpers/lines.h"
#include "infra/i18n/catalog.h"
#include "infra/i18n/format.h"
#include "infra/library/source_operations.h"

namespace lorvex::cli::commands {
namespace {

// Prints one side of the changed middle, each line led by sign. An empty span adds nothing, as on
// the old side when lines were only added.
void append_side(std::string& out, std::span<const std::string_view> lines, char sign) {
  for (std::string_view line : lines) {
    // Noted before the line feeds are removed, since the two cases look alike afterwards: b with a
    // line feed and sign - gives -b, while a last line b without one gives -b and then the notice.
    const bool terminated = line.ends_with('\n');
    while (line.ends_with('\n')) line.remove_suffix(1);
    out += sign;
    out += output::strip_control_chars(line);
    out += '\n';
    if (!terminated) {
      out += i18n::message_text("cli.commands.mod.no_newline_at_end_of_version");
      out += '\n';
    }
  }
}

}  // namespace

std::string version_diff_text(std::string_view old_text, std::string_view new_text,
                              std::int64_t from, std::int64_t to) {
  if (old_text == new_text) {
    return i18n::format_message("cli.commands.mod.versions_no_text_changes",
                                {{"from", std::to_string(from)}, {"to", std::to_string(to)}}) +
           "\n";
  }
  // Lines keep their line feed: a last line that lost or gained one differs.
  const auto old_lines = helpers::split_lines(old_text, helpers::LineEnds::Keep);
  const auto new_lines = helpers::split_lines(new_text, helpers::LineEnds::Keep);
  std::size_t prefix = 0;
  // For a, b, c against a, x, c the prefix stops at 1 and the suffix below at 1, leaving b as the
  // old middle and x as the new.
  while (prefix < old_lines.size() && prefix < new_lines.size() &&
         old_lines[prefix] == new_lines[prefix]) {
    ++prefix;
  }
  std::size_t suffix = 0;
  // The suffix may use only lines the prefix has not taken. With a, a against a, a, a the prefix
  // is 2, no old line remains and the suffix is 0, so one new line is printed. Without the
  // subtraction lines would be counted twice and the unsigned length old_lines.size() - prefix -
  // suffix would wrap around.
  while (suffix < old_lines.size() - prefix && suffix < new_lines.size() - prefix &&
         old_lines[old_lines.size() - 1 - suffix] == new_lines[new_lines.size() - 1 - suffix]) {
    ++suffix;
  }
  std::string out = "unchanged_prefix_lines: " + std::to_string(prefix) + "\n";
  out += "--- version " + std::to_string(from) + "\n";
  append_side(out, std::span(old_lines).subspan(prefix, old_lines.size() - prefix - suffix), '-');
  out += i18n::format_message("cli.commands.mod.diff_version_header", {{"to", std::to_string(to)}});
  out += '\n';
  append_side(out, std::span(new_lines).subspan(prefix, new_lines.size() - prefix - suffix), '+');
  out += "unchanged_suffix_lines: " + std::to_string(suffix) + "\n";
  return out;
}

void print_version_diff(std::string_view old_text, std::string_view new_text, std::int64_t from,
                        std::int64_t to) {
  output::write_and_flush(version_diff_text(old_text, new_text, from, to));
}

int docs_diff(std::span<const std::string> arguments) {
  if (arguments.size() != 4) {
    output::print_error_line(i18n::message_text("cli.commands.docs.docs_diff_usage"));
    return kExitUsage;
  }
  const auto from = parse_signed_decimal(arguments[2]);
  const auto to = parse_signed_decimal(arguments[3]);
  // Numbers below 1 are refused before the vault is opened. from may be larger than to, and equal
  // numbers lead to the sentence that nothing changed.
  if (!from || !to || *from < 1 || *to < 1) {
    output::print_error_line(
        i18n::message_text("cli.commands.docs.version_numbers_must_be_positive"));
    return kExitUsage;
  }
  auto opened = open_command_vault(arguments[0]);
  if (!opened) return opened.error();
  auto& vault = **opened;
  auto old_text = library::version_markdown_by_number(vault, arguments[1], *from);
  auto new_text = library::version_markdown_by_number(vault, arguments[1], *to);
  if (old_text && new_text) {
    print_version_diff(*old_text, *new_text, *from, *to);
    return kExitOk;
  }
  // Both versions are read before either is judged; if both failed, the error of the old one is
  // shown.
  const auto& error = !old_text ? old_text.error() : new_text.error();
  output::print_error_line(i18n::format_message("cli.commands.docs.compare_versions_failed",
                                                {{"error", vault_error_message(error)}}));
  return kExitFailure;
}

}  // namespace lorvex::cli::commands
