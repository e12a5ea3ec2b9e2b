// The configuration key schema and the migration of older keys and older files.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kelta/sdk/config/config.hpp"

namespace kelta_config {

enum class ConfigValueKind : std::uint8_t { String = 0, Bool = 1, Integer = 2 };

struct ConfigKeySpec {
  std::string key;
  std::vector<std::string> aliases;
  nlohmann::json default_value;
  ConfigValueKind kind;
  std::string category;
  std::string description;
};

// Every key the store knows, in migration order; built fresh on each call.
std::vector<ConfigKeySpec> config_key_schema();

// The value brought to the kind, or nothing when it is unusable for it.
std::optional<nlohmann::json> coerce_value(const nlohmann::json& value, ConfigValueKind kind);

// The canonical form of a language code ("en" -> "en-US", "ko_KR" -> "ko-KR"); other texts
// unchanged.
std::string normalize_language(const std::string& code);

// A new map: older names moved to current keys, values brought to their kinds, defaults
// filled in, the language normalised, the password dropped when saving it is off.
ConfigMap migrate_legacy_keys(const ConfigMap& input);

// The file's JSON object, or "Read {} failed: {}" / "Parse {} failed: {}".
std::expected<ConfigMap, std::string> read_legacy_config_file(const std::filesystem::path& path);

// Migrates the older configuration files into `target`: true when at least one was migrated
// (and `target` written), false when none exists.
std::expected<bool, std::string> migrate_legacy_config_files(const std::filesystem::path& target);

}  // namespace kelta_config
