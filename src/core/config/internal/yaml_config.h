#pragma once
// The YAML layer of the settings: placeholder expansion and the mapping of the
// file's user-facing sections onto the settings groups.
#include <map>
#include <string>

#include "utils/yaml.h"

namespace brevant::config::internal {

// Replaces ${NAME} and ${NAME:default} in every text value (keys untouched).
// A placeholder without default for an unset variable is a ValueError
// "配置引用了未设置的环境变量: NAME".
yaml::Value expand_placeholders(const yaml::Value& document);
std::string expand_placeholders_in(std::string_view text);

struct NormalisedYaml {
  // Group name -> its section; a section that is not a mapping is kept as it
  // is (and then ignored by the merge).
  std::map<std::string, yaml::Value, std::less<>> sections;
  yaml::Value distribution;  // null when absent
  yaml::Value log_level;     // null when absent
  yaml::Value log_format;
};

// `document` is the whole (expanded) file: a mapping or null.
NormalisedYaml normalise(const yaml::Value& document);

}  // namespace brevant::config::internal
