// asset_scope: which local files a page may load through the asset protocol.
//
// Pages show decrypted media by URL: shellBridge.assetUrl turns a file path into
// "asset://localhost/<percent-encoded path>". Only the media folders that the media commands
// write into are reachable: APP/crypto/<login>/devices/<device>/media/... The requested path is
// decoded and made canonical (symbolic links, ".", "..") before it is compared, so neither an
// encoded escape nor a link inside a media folder leads out of it.
//
//   auto file = orvanta::resolve_asset_path(app_dir, url.path(QUrl::FullyEncoded));
//   if (!file) return job->fail(QWebEngineUrlRequestJob::RequestDenied);
#pragma once

#include "orvanta_core/bytes.hpp"

#include <filesystem>
#include <string_view>

namespace orvanta {

// kAssetScheme is the scheme of asset-protocol URLs; kAssetHost their host.
inline constexpr std::string_view kAssetScheme = "asset";
inline constexpr std::string_view kAssetHost = "localhost";

// resolve_asset_path turns the percent-encoded path of an asset URL ("/%2Fhome%2F..." or
// "/home/...") into the canonical path of an existing regular file inside a media folder of
// app_dir, or an error text. Malformed escapes and NUL bytes are refused.
[[nodiscard]] orvanta_core::Result<std::filesystem::path> resolve_asset_path(
    const std::filesystem::path& app_dir, std::string_view encoded_path);

}  // namespace orvanta
