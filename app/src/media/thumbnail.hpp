// thumbnail: small JPEG previews of pictures, made from bytes that came from a peer.
//
//   std::optional<std::vector<uint8_t>> jpeg = orvanta::make_thumbnail(picture_bytes, 480);
//   if (!jpeg) { /* not a picture we read, too large, or damaged: show no preview */ }
//
// The format is recognised from the content (JPEG, PNG, GIF, WebP, BMP); an animated picture
// gives its first frame. The picture is fitted inside limit x limit with its aspect kept, never
// enlarged, averaged down with a box filter and written as a quality-75 JPEG: a grey picture as
// one-channel grey, every other as RGB; transparency is dropped, not blended.
//
// Rules for untrusted input: the dimensions are read first, and a picture whose full-size decoded
// form, with what the decoder keeps besides it (a progressive JPEG's coefficients of the whole
// picture), would take more than kMaxDecodedBytes is refused before anything is decoded. Every
// failure is nothing; no exception leaves the function. It is synchronous and CPU-bound: run it
// on the compute pool.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace orvanta {

// kMaxDecodedBytes bounds the full-size decoded picture (width x height x the bytes a pixel of
// its own colour type takes: 1 to 4 channels, 8 or 16 bits) together with the whole-picture
// buffers its decoder holds: a JPEG read in several scans keeps two bytes a sample of every
// component's coefficients.
inline constexpr std::uint64_t kMaxDecodedBytes = std::uint64_t{512} << 20;

// kThumbnailQuality is the JPEG quality of every thumbnail.
inline constexpr int kThumbnailQuality = 75;

// PictureSize is a width and a height in pixels.
struct PictureSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PictureSize&, const PictureSize&) = default;
};

// make_thumbnail returns the JPEG preview of a picture, at most limit pixels on its longer side,
// or nothing when the bytes do not decode, would decode too large, or the encoder fails.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> make_thumbnail(
    std::span<const std::uint8_t> bytes, std::uint32_t limit) noexcept;

// thumbnail_size fits a picture inside limit x limit keeping its aspect: each side rounded to
// the nearest pixel and at least 1; a picture whose longer side is within the limit is kept.
[[nodiscard]] PictureSize thumbnail_size(PictureSize picture, std::uint32_t limit) noexcept;

// jpeg_decode_size is the size a JPEG of the given size is decoded at for a thumbnail of the
// target size: the smallest of libjpeg-turbo's reduced-DCT scales (1/8 to 1) that still covers
// the target on both sides.
[[nodiscard]] PictureSize jpeg_decode_size(PictureSize picture, PictureSize target) noexcept;

}  // namespace orvanta
