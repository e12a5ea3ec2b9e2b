// Drawing helpers shared by the settings window's sections.
#pragma once

#include <string>
#include <string_view>

namespace kelta_settings::settings_ui {

// A caption that keeps its widget identity whatever the language: the translated text
// followed by "###" and the key.
std::string caption(std::string_view key);

// The translation of `key` at size 16 in the strong style, then a separator.
void heading(std::string_view key);
// The translation of `key` at size 12 in the weak (dimmed) style.
void tip(std::string_view key);
void separator_spaced(float spacing);
void space(float height);

}  // namespace kelta_settings::settings_ui
