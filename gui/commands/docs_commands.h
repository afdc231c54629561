// The document commands of the library screen and the reader: list, view, versions, diff,
// asset data, search, pending sources, ignore and retry, deletion, title change, creation
// from text, and the version-writing edits (save, asset removal, warning acknowledgement,
// rollback).
#pragma once

#include "gui/dispatcher.h"

namespace lorvex::gui {

void register_docs_commands(Dispatcher& dispatcher);
void register_docs_edit_commands(Dispatcher& dispatcher);
// The local category commands (list, create, rename, merge, delete, file documents).
void register_category_commands(Dispatcher& dispatcher);
// The local document cover commands (get, set from an image file, clear).
void register_cover_commands(Dispatcher& dispatcher);

}  // namespace lorvex::gui
