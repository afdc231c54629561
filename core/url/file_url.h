// Local file paths from "file:" URLs, as file managers hand them over in a drag's URI list
// (text/uri-list, RFC 2483).
//
// Only a file URL that names a local absolute path gives a path: the host must be empty or
// "localhost", there is no query or fragment, the path is percent-decoded after dot segments were
// resolved, and the decoded path is valid UTF-8 (the page receives paths as JSON text) without a
// NUL byte or an encoded "/" (no file name holds one, so such a URL does not name a file of this
// system). Every other URL, "http:" and "smb:" among them, gives nothing: a drop never turns a
// remote address into something the program opens.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lorvex::url {

// The absolute local path a "file:" URL names, without a trailing "/" (except the root), or
// nothing.
std::optional<std::string> local_path_from_file_url(std::string_view text);

// The local paths of a URI list, in order and without repeats: lines end with CR LF or LF,
// lines starting with "#" are comments, blank lines and URLs that name no local path are
// skipped.
std::vector<std::string> local_paths_from_uri_list(std::string_view list);

}  // namespace lorvex::url
