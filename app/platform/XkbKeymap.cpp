/*
 * Builds a libxkbcommon keymap, either from the X server or from a layout name, and answers key
 * lookups from it. Both factories return null when no keymap can be made, so an instance always
 * owns one, though its state may be null. Lookups match keys by XKB name, with a range of raw
 * codes for keys that have no virtual key; the text lookup resolves its keycode the same way
 * first.
 */
#include "app/platform/XkbKeymap.h"

#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <string_view>

#include "app/KeyCodes.h"

namespace quorvel {

namespace {

struct ContextDeleter {
  void operator()(xkb_context* context) const { xkb_context_unref(context); }
};
using ContextPtr = std::unique_ptr<xkb_context, ContextDeleter>;

}  // namespace

std::unique_ptr<XkbKeymap> XkbKeymap::fromX11() {
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  if (!connection || xcb_connection_has_error(connection)) {
    if (connection) xcb_disconnect(connection);
    return nullptr;
  }
  std::unique_ptr<XkbKeymap> result;
  ContextPtr context(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
  if (context && xkb_x11_setup_xkb_extension(
                     connection, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                     XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr)) {
    const std::int32_t device = xkb_x11_get_core_keyboard_device_id(connection);
    if (device >= 0) {
      xkb_keymap* keymap = xkb_x11_keymap_new_from_device(context.get(), connection, device,
                                                          XKB_KEYMAP_COMPILE_NO_FLAGS);
      if (keymap) result.reset(new XkbKeymap(keymap));
    }
  }
  // The finished keymap no longer needs the connection, and it holds its own reference to the
  // context, which is released on return.
  xcb_disconnect(connection);
  return result;
}

std::unique_ptr<XkbKeymap> XkbKeymap::fromNames(const std::string& layout) {
  ContextPtr context(xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
  if (!context) return nullptr;
  const xkb_rule_names names{"evdev", "pc105", layout.c_str(), "", ""};
  xkb_keymap* keymap =
      xkb_keymap_new_from_names(context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (!keymap) return nullptr;
  return std::unique_ptr<XkbKeymap>(new XkbKeymap(keymap));
}

// Takes over the caller's reference to the keymap. The state is never updated afterwards, so no
// modifier is ever down in it.
XkbKeymap::XkbKeymap(xkb_keymap* keymap) : keymap_(keymap), state_(xkb_state_new(keymap)) {}

XkbKeymap::~XkbKeymap() {
  if (state_) xkb_state_unref(state_);
  xkb_keymap_unref(keymap_);
}

std::optional<std::uint32_t> XkbKeymap::keycode(std::uint32_t virtualKey) const {
  // Raw codes carry the keycode itself: rawKeycodeBase + 38 gives 38, provided the keymap's range
  // includes it.
  if (virtualKey >= keys::rawKeycodeBase && virtualKey <= keys::rawKeycodeBase + 0xFF) {
    const std::uint32_t code = virtualKey - keys::rawKeycodeBase;
    if (code < xkb_keymap_min_keycode(keymap_) || code > xkb_keymap_max_keycode(keymap_)) {
      return std::nullopt;
    }
    return code;
  }
  const std::optional<std::string_view> name = keys::xkbKeyName(virtualKey);
  if (!name) return std::nullopt;
  const xkb_keycode_t code = xkb_keymap_key_by_name(keymap_, std::string(*name).c_str());
  if (code == XKB_KEYCODE_INVALID) return std::nullopt;
  return code;
}

std::uint16_t XkbKeymap::virtualKey(std::uint32_t keycode) const {
  if (const char* name = xkb_keymap_key_get_name(keymap_, keycode)) {
    if (std::optional<std::uint16_t> key = keys::virtualKeyForXkbName(name)) return *key;
  }
  return static_cast<std::uint16_t>(keys::rawKeycodeBase + (keycode & 0xFF));
}

std::optional<std::string> XkbKeymap::charactersIgnoringModifiers(std::uint16_t virtualKey) {
  const std::optional<std::uint32_t> code = keycode(virtualKey);
  if (!code || !state_) return std::nullopt;
  char buffer[64];
  const int length = xkb_state_key_get_utf8(state_, *code, buffer, sizeof buffer);
  // The returned length is that of the whole text without its terminator, so 64 or more means the
  // buffer cut it off.
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return std::nullopt;
  std::string text(buffer, static_cast<std::size_t>(length));
  // Read as unsigned char, the UTF-8 bytes from 0x80 up cannot turn negative and be taken for
  // control characters.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  return text;
}

}  // namespace quorvel
