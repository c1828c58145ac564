// secret_string: text that wipes itself — passwords, session tokens, remembered credentials.
//
// The buffer is wiped when the text is destroyed, moved from, assigned over or grows (its heap
// blocks come from the core's zeroing allocator; the short-string buffer inside the object is
// wiped by hand). Every copy wipes itself alike.
//
//   SecretString password = take_secret_argument(call.args, "password");  // the argument wiped
//   login(password.view());
#pragma once

#include "orvanta_core/bytes.hpp"

#include <nlohmann/json.hpp>
#include <sodium.h>

#include <string>
#include <string_view>
#include <utility>

namespace orvanta {

class SecretString {
 public:
  using Storage = std::basic_string<char, std::char_traits<char>, orvanta_core::ZeroingAllocator<char>>;

  SecretString() = default;
  explicit SecretString(std::string_view text) : s_(text.data(), text.size()) {}
  SecretString(SecretString&& other) noexcept : s_(std::move(other.s_)) { other.wipe(); }
  SecretString& operator=(SecretString&& other) noexcept {
    if (this != &other) {
      wipe();
      s_ = std::move(other.s_);
      other.wipe();
    }
    return *this;
  }
  SecretString(const SecretString& other) : s_(other.s_) {}
  SecretString& operator=(const SecretString& other) {
    if (this != &other) {
      wipe();
      s_ = other.s_;
    }
    return *this;
  }
  ~SecretString() { wipe(); }

  std::string_view view() const noexcept { return {s_.data(), s_.size()}; }
  bool empty() const noexcept { return s_.empty(); }
  std::size_t size() const noexcept { return s_.size(); }
  bool operator==(const SecretString& other) const noexcept { return view() == other.view(); }
  bool operator==(std::string_view other) const noexcept { return view() == other; }

 private:
  // wipe clears every byte the string may hold, also past its length, then empties it.
  void wipe() noexcept {
    sodium_memzero(s_.data(), s_.capacity());
    s_.clear();
  }
  Storage s_;
};

// wipe_json_text overwrites a JSON text value in place (a password argument once it is read).
inline void wipe_json_text(nlohmann::json& value) {
  if (!value.is_string()) return;
  auto& text = value.get_ref<std::string&>();
  sodium_memzero(text.data(), text.capacity());
  text.clear();
}

}  // namespace orvanta
