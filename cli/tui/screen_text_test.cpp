// Screen text fitting, terminal event decoding and the changed-line writer of the full-screen
// text UIs.
#include "cli/tui/screen_text.h"

#include <gtest/gtest.h>

#include "cli/tui/full_screen.h"
#include "cli/tui/terminal_events.h"

namespace lorvex::cli::tui {
namespace {

// Pins down exact output bytes for text fitting, event decoding and frame updates. The fitting
// cases use two-column characters at odd widths, where a cut cannot land on the limit. The
// decoding cases check the consumed byte count as well as the event, because a reader needs it to
// find the next event. The frame cases compare complete escape output, so a redundant row write
// fails them too.
TEST(ScreenText, StripControlCharsKeepsCleanTextAndDropsControls) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"report-2024.v2.pdf", "report-2024.v2.pdf"},
      {"a\tb\nc", "a\tb\nc"},
      {"line\r\n", "line\n"},
      {"\x1b[31mred", "[31mred"},
      {"\u0085", ""},
      {"\u00a0x", "\u00a0x"},
      {"end\x07", "end"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_control_chars(c.in), c.out) << c.in;
}

TEST(ScreenText, SgrAndEscapeStripping) {
  EXPECT_EQ(strip_sgr_sequences("\x1b[1;31mbold\x1b[0m plain"), "bold plain");
  // A sequence with another final letter runs to the next 'm'.
  EXPECT_EQ(strip_sgr_sequences("a\x1b[2Kb"), "a");
  // The first 'm' is ordinary text because no sequence is open yet; the lone ESC at the end
  // disappears.
  EXPECT_EQ(strip_sgr_sequences("m\x1b"), "m");
  EXPECT_EQ(strip_escape_sequences("\x1b[2Kabc"), "abc");
  EXPECT_EQ(strip_escape_sequences("abc\x1b[12"), "abc");
  EXPECT_EQ(strip_escape_sequences(""), "");
}

TEST(ScreenText, PadFitAndCutByDisplayWidth) {
  // The colour codes take no columns: "ok" measures 2, so three spaces follow.
  EXPECT_EQ(pad_to_width("\x1b[32mok\x1b[0m", 5), "\x1b[32mok\x1b[0m   ");
  EXPECT_EQ(pad_to_width("sevenxx", 3), "sevenxx");
  // Two wide characters fill the 4 columns exactly, which takes the cutting path and adds the
  // reset.
  EXPECT_EQ(fit_to_width("\u4e2d\u6587", 4), "\u4e2d\u6587\x1b[0m");
  EXPECT_EQ(fit_to_width("\u4e2d\u6587", 5), "\u4e2d\u6587 ");
  // The second character would reach column 4, so it is dropped; the free column is not padded
  // here, unlike in `pad_or_cut`.
  EXPECT_EQ(fit_to_width("\u4e2d\u6587", 3), "\u4e2d\x1b[0m");
  // cut_to_width never splits a wide character and keeps escape sequences whole.
  EXPECT_EQ(cut_to_width("\x1b[1m\u4e2d\u6587x", 3), "\x1b[1m\u4e2d");
  EXPECT_EQ(cut_to_width("ab\x1b[0mcd", 3), "ab\x1b[0mc");
  EXPECT_EQ(pad_or_cut("\x1b[1mab\x1b[0m", 4), "\x1b[1mab\x1b[0m  ");
  EXPECT_EQ(pad_or_cut("\U0001F600\U0001F600", 3), "\U0001F600 ");
}

TEST(ScreenText, WrapAndTruncate) {
  EXPECT_EQ(wrap_by_width("", 5), std::vector<std::string>{""});
  EXPECT_EQ(wrap_by_width("abcdefg", 3), (std::vector<std::string>{"abc", "def", "g"}));
  EXPECT_EQ(wrap_by_width("\u4e2d\u6587\u5b57", 3),
            (std::vector<std::string>{"\u4e2d", "\u6587", "\u5b57"}));
  // A cluster wider than the limit stands alone.
  EXPECT_EQ(wrap_by_width("\u4e2dab", 1), (std::vector<std::string>{"\u4e2d", "a", "b"}));
  EXPECT_EQ(truncate_str("short", 10), "short");
  // Width 10 leaves 7 columns before the dots: "a long " with its trailing space.
  EXPECT_EQ(truncate_str("a long title that overflows", 10), "a long ...");
  // Three wide characters use 6 of the 7 columns and a fourth would need 8, so the result is 9
  // columns wide.
  EXPECT_EQ(truncate_str("\u4e2d\u6587\u4e2d\u6587\u4e2d\u6587", 10), "\u4e2d\u6587\u4e2d...");
  // Only the ESC byte is removed; the rest of the sequence stays as harmless printable text.
  EXPECT_EQ(truncate_str("bad\x1b[2Jname", 20), "bad[2Jname");
}

TEST(TerminalEvents, DecodesKeysModifiersAndMouse) {
  // Also checks that the whole input was consumed. The default event stands in for a missing one,
  // so a failed decode shows up as a wrong key rather than a read of an empty optional.
  const auto key = [](std::string_view bytes) {
    auto d = decode_event(bytes, true);
    EXPECT_EQ(d.consumed, bytes.size()) << bytes;
    return d.event.value_or(TerminalEvent{}).key;
  };
  EXPECT_EQ(key("\x1b[A").code, KeyCode::Up);
  EXPECT_EQ(key("\x1bOB").code, KeyCode::Down);
  EXPECT_EQ(key("\x1b[5~").code, KeyCode::PageUp);
  EXPECT_EQ(key("\x1b[2~").code, KeyCode::Insert);
  EXPECT_EQ(key("\x1b[Z").code, KeyCode::BackTab);
  EXPECT_EQ(key("\x1b[15~").f_number, 5u);
  EXPECT_EQ(key("\x1b[24~").f_number, 12u);
  EXPECT_TRUE(key("\x1b[1;5C").ctrl);
  // Control bytes come back as their letter plus the ctrl flag: 0x04 is Ctrl and 'd'.
  EXPECT_EQ(key("\x04").ch, U'd');
  EXPECT_TRUE(key("\x04").ctrl);
  EXPECT_EQ(key("\x7f").code, KeyCode::Backspace);
  EXPECT_EQ(key("\r").code, KeyCode::Enter);
  EXPECT_EQ(key("\t").code, KeyCode::Tab);
  EXPECT_EQ(key("\xe4\xb8\xad").ch, U'\u4e2d');
  EXPECT_EQ(key("G").ch, U'G');
  // A lone ESC waits for more bytes until the input is known to be complete.
  EXPECT_EQ(decode_event("\x1b", false).consumed, 0u);
  EXPECT_EQ(decode_event("\x1b", true).event->key.code, KeyCode::Esc);
  EXPECT_EQ(decode_event("\x1b[1;", false).consumed, 0u);
  // Two bytes of a three-byte character: nothing is consumed until the last one arrives.
  EXPECT_EQ(decode_event("\xe4\xb8", false).consumed, 0u);

  auto press = decode_event("\x1b[<0;33;5M", true);
  // Stops the test here on failure, since the next lines dereference the event.
  ASSERT_TRUE(press.event);
  EXPECT_EQ(press.event->type, TerminalEvent::Type::Mouse);
  EXPECT_EQ(press.event->mouse.action, MouseAction::LeftPress);
  // Reports count from 1 and events from 0, so 33;5 becomes column 32, row 4.
  EXPECT_EQ(press.event->mouse.column, 32);
  EXPECT_EQ(press.event->mouse.row, 4);
  EXPECT_EQ(decode_event("\x1b[<65;10;2M", true).event->mouse.action, MouseAction::WheelDown);
  EXPECT_EQ(decode_event("\x1b[<64;10;2M", true).event->mouse.action, MouseAction::WheelUp);
  // The final lower-case 'm' marks a release; the same button number with 'M' is a press.
  EXPECT_EQ(decode_event("\x1b[<0;10;2m", true).event->mouse.action, MouseAction::Release);
  // Two events in one read decode one after the other.
  auto first = decode_event("j\x1b[B", false);
  // Only "j" is taken; the arrow sequence remains for the next call.
  EXPECT_EQ(first.consumed, 1u);
}

TEST(FrameUpdate, WritesOnlyChangedRowsCutToWidthMinusOne) {
  const std::vector<std::string> before = {"head", "same", "old", "gone"};
  const std::vector<std::string> after = {"head", "same", "new line that is long"};
  // Width 10 cuts the third row to 9 columns, "new line " with its trailing space. The fourth row
  // exists only in the old frame, so it is erased and gets neither text nor reset.
  const std::string bytes = frame_update(before, after, 10, false);
  EXPECT_EQ(bytes,
            "\x1b[3;1H\x1b[2Knew line \x1b[0m"
            "\x1b[4;1H\x1b[2K");
  // Row 0 every time when asked; nothing else when nothing changed.
  EXPECT_EQ(frame_update(after, after, 10, true), "\x1b[1;1H\x1b[2Khead\x1b[0m");
  EXPECT_EQ(frame_update(after, after, 10, false), "");
  // An empty previous frame writes everything.
  EXPECT_EQ(frame_update({}, {"a", "b"}, 80, false),
            "\x1b[1;1H\x1b[2Ka\x1b[0m\x1b[2;1H\x1b[2Kb\x1b[0m");
}

}  // namespace
}  // namespace lorvex::cli::tui
