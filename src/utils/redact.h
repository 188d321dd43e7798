// Passwords of URLs kept out of what is shown or logged: one masking of free
// text (a message, a progress or log line, a request body) applied where
// such text is written, so that no message has to remember it.
#pragma once

#include <string>
#include <string_view>

namespace tarqo {

// The text with the password of every URL in it written as "xxxxx", the
// user name kept ("https://bob:xxxxx@host/", as URL::Redacted writes one):
//   - "scheme://user:password@host": the user part is the authority up to
//     its last "@" (the authority ends at "/", "?", "#", a line end, a blank
//     or a quote; a URL that starts right after a quote runs to the closing
//     quote, blanks included, as %q writes one);
//   - "user:password@host" without a scheme: the word before the "@" (from
//     the last blank, quote, "/", "<" or ">") holds a ":".
// The password runs from the first ":" of the user part to the "@". In the
// form without a scheme, an "@" followed by a digest ("image:tag@sha256:...")
// starts no host. Text without such a form comes back unchanged; masking
// twice changes nothing.
std::string MaskURLPasswords(std::string_view text);

}  // namespace tarqo
