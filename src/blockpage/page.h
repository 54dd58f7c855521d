// The block page: the presets it offers and the one HTML page that a browser sent to the
// box for a blocked name gets. The operator's text is escaped, with a few plain markup
// tags let through.
#pragma once

#include "common/strings.h"

#include <string>
#include <string_view>
#include <vector>

namespace brx::blockpage {

inline constexpr std::string_view kDefaultPreset = "blocked";
inline constexpr std::string_view kDefaultProduct = "KelvoraFW";

struct PresetLabel {
  std::string_view id, label, message;
};
// The presets offered to the console, in order; "custom" carries no message.
const std::vector<PresetLabel>& PresetLabels();
// The message of a preset; the "blocked" message for an unknown or custom one.
std::string_view PresetMessage(std::string_view preset);

using brx::EscapeHTML;  // & < > ' and " as entities
// The operator's custom text: escaped, then only attribute-free <b> <i> <em> <strong> <u>
// <small> <p> <br> <h1>-<h3> <ul> <ol> <li> restored as markup.
std::string SafeMarkup(std::string_view text);

std::string Render(std::string_view preset, std::string_view text, std::string_view productName);

}  // namespace brx::blockpage
