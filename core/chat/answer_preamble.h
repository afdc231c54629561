// What a reasoning model may write ahead of its answer proper, and the one rule that removes it
// for every reader of a model's answer text (the streamed answer of the local engine, the stored
// chat answer, the table plan of a statistics question): a "</think>" closing a reasoning block
// whose opening went elsewhere, and the "</ds_safety>" marker after which some hosted models start
// their answer.
//
// Pure text work: the result is a view into the argument.
#pragma once

#include <cstdint>
#include <string_view>

namespace lorvex::chat {

enum class PreambleMarkers : std::uint8_t {
  think_end,             // only a leading "</think>" (a stream's first chunk: later text is gone)
  think_end_and_safety,  // also everything through the first "</ds_safety>"
};

// A leading "</think>" (white space before it allowed) is removed with the white space after
// it; with the safety marker, when "</ds_safety>" occurs in what is left, only what follows its
// first occurrence is kept, without the white space at its start. A text without a leading
// "</think>" keeps its leading white space. "White space" is the Unicode White_Space property.
std::string_view strip_answer_preamble(
    std::string_view answer, PreambleMarkers markers = PreambleMarkers::think_end_and_safety);

}  // namespace lorvex::chat
