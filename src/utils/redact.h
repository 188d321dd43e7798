// Passwords of URLs kept out of what is shown or logged: one masking of free
// text (a message, a progress or log line, a request body) applied where
// such text is written, so that no message has to remember it.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace tarqo {

// The text with the password of every URL in it written as "xxxxx", the
// user name kept ("https://bob:xxxxx@host/", as URL::Redacted writes one):
//   - "scheme://user:password@host": when the authority (up to its first
//     "/", "?" or "#") holds a ":", the password runs from that ":" to the
//     last "@" before the next blank, quote or line end (a URL that starts
//     right after a quote runs to the closing quote, blanks included, as %q
//     writes one). A password may hold "/", "?", "#" and "@" unencoded, so
//     an "@" later in the path counts too ("http://host:8080/a@b" is shown
//     as "http://host:xxxxx@b"). A ":" inside the "[...]" of an IPv6 host
//     does not count; a "[" with an "@" after it in the authority belongs
//     to the user name ("https://myapp[bot]:token@host/");
//   - "user:password@host" without a scheme: a word (from the last blank,
//     quote, "<" or ">", or "/" before its first ":") that holds a ":"
//     before an "@"; the password runs from that ":" to the word's last
//     "@".
// In both, an "@" followed by an image digest ("app:1@sha256:<64 hex>")
// starts no host. Text without such a form comes back unchanged; masking
// twice changes nothing.
std::string MaskURLPasswords(std::string_view text);

// The password of the text's first "scheme://user:password@host" by the
// same rules, the whole text read as one URL (blanks, quotes and line ends
// included): its offset and length, or npos and 0 when there is none.
std::pair<size_t, size_t> URLPasswordSpan(std::string_view url);

// A text known to be one URL (a field of a record, the URL an error names)
// with its password (URLPasswordSpan) written as "xxxxx", whatever it
// holds: the free-text rule above would end it at a blank or a quote. A
// text without "://" is read as a git remote of the scp-like form: in
// "user:password@host:path" (which git reads as host "user") the password
// runs from the first ":" to the last "@", as in the form without a scheme
// above. Text without a password comes back unchanged; masking twice
// changes nothing.
std::string MaskOneURLPassword(std::string_view url);

}  // namespace tarqo
