// render: chat text (UTF-8, optional Markdown) to the safe HTML the pages show.
//
//   std::string html = orvanta::render_message_html("**hi** https://example.org");
#pragma once

#include <string>
#include <string_view>

namespace orvanta {

// render_message_html turns a chat text (UTF-8, optional Markdown) into sanitised HTML.
std::string render_message_html(std::string_view text);

// mark_links is the link pre-pass: bare http(s) addresses become <address> autolinks.
std::string mark_links(std::string_view text);

// markdown_to_html renders CommonMark with tables and strikethrough; raw HTML passes through.
std::string markdown_to_html(std::string_view markdown);

// sanitize_html keeps only the allow-listed elements, attributes and URL schemes of chat HTML,
// drops comments and relative URLs, and gives every link rel="noopener noreferrer".
std::string sanitize_html(std::string_view html);

}  // namespace orvanta
