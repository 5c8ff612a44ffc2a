#pragma once
// A sandbox for settings tests: HOME and BREVANT_ENV_FILE point into a fresh
// temporary directory, every variable the settings read is cleared, and the
// whole process environment is put back afterwards (loading writes the env
// file's variables into it).
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "core/config/settings.h"
#include "support/temp_dir.h"
#include "utils/env.h"
#include "utils/log.h"

namespace brevant::config::testing {

namespace fs = std::filesystem;

inline bool read_by_settings(const std::string& name) {
  static const char* prefixes[] = {"LM_STUDIO_", "MACOS_NOTIFICATION_", "PUSH_",        "CLASSIFICATION_",
                                   "MAIL_GROUPS_", "ACCOUNTS_",         "SIGNATURES_",  "TEMPLATES_",
                                   "THREAD_",      "BREVANT_",          "OUTBOUND_",    "ANALYSIS_",
                                   "ATTACHMENT_",  "CLOUD_ATTACHMENT_", "FETCH_",       "BRVT_"};
  for (const char* p : prefixes)
    if (name.rfind(p, 0) == 0) return true;
  return name == "LOG_LEVEL" || name == "LOG_FORMAT";
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = env::snapshot();
    home_ = fs::canonical(tmp_.path()) / "home";
    fs::create_directories(home_);
    overrides_.set("HOME", home_.string());
    env_file_ = home_ / ".brevant" / ".env";
    overrides_.set("BREVANT_ENV_FILE", env_file_.string());
    for (const auto& [name, value] : saved_)
      if (read_by_settings(name) && name != "BREVANT_ENV_FILE") env::unset(name);
    clear_settings_cache();
  }

  void TearDown() override {
    clear_settings_cache();
    log::reset_sink();
    for (const auto& [name, value] : env::snapshot())
      if (!saved_.count(name)) env::unset(name);
    for (const auto& [name, value] : saved_)
      if (env::get(name) != value) env::set(name, value);
  }

  // A fresh sandbox within one test (for tables of cases).
  void reset() {
    TearDown();
    std::error_code ec;
    fs::remove_all(home_, ec);
    SetUp();
  }

  // One load with `yaml` as the configuration file.
  Settings load(const std::string& yaml) {
    fs::path path = tmp_ / "config.yaml";
    test::write_file(path, yaml);
    return Settings::from_yaml(path);
  }
  // One load without a YAML file.
  Settings load_env_only() { return Settings::from_yaml(tmp_ / "absent.yaml"); }

  // Collects the settings module's log lines.
  std::ostringstream& capture_log() {
    log_.str("");
    log::set_sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
    return log_;
  }

  test::TempDir tmp_;
  fs::path home_;
  fs::path env_file_;
  env::ScopedOverride overrides_;

 private:
  std::map<std::string, std::string> saved_;
  std::ostringstream log_;
};

}  // namespace brevant::config::testing
