// render: chat text (UTF-8, optional Markdown) to the safe HTML the pages show.
//
//   std::string html = orvanta::render_message_html("**hi** https://example.org");
//
// Markdown is parsed by md4c (tables and strikethrough only) and written by our own serializer
// through an allow-list: no HTML parser sits between a message and the page. Rendering costs
// time linear in the text and writes at most 8 x its size + 64 KiB of HTML; a text past a bound
// (that size, or nesting deeper than a few hundred levels) is shown as escaped text instead.
#pragma once

#include <string>
#include <string_view>

namespace orvanta {

// render_message_html turns a chat text (UTF-8, optional Markdown) into sanitised HTML. It never
// fails; the output is valid UTF-8 without NUL.
std::string render_message_html(std::string_view text);

// mark_links is the link pre-pass: bare http(s) addresses become <address> autolinks.
std::string mark_links(std::string_view text);

// sanitize_html reads an HTML fragment with the raw-HTML rules of render_message_html: it keeps
// only the allow-listed elements, attributes and URL schemes, drops script and style with their
// content, comments, doctypes, CDATA, processing instructions and relative URLs, and gives every
// link rel="noopener noreferrer"; everything else is escaped text.
std::string sanitize_html(std::string_view html);

}  // namespace orvanta
