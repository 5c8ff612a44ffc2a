// Saves of the per-user env file and the account, signature and template
// registries when the directory cannot be synced after the rename: the new
// file is in place, so the save reports success, as the mail-group save does.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "app/account_registry.h"
#include "app/signature_registry.h"
#include "app/template_registry.h"
#include "core/config/env_file.h"
#include "support/temp_dir.h"
#include "utils/env.h"

namespace brevant::app {
namespace {

namespace fs = std::filesystem;

TEST(RegistrySaves, ADirectorySyncFailureAfterTheRenameIsNoFailedSave) {
  test::TempDir dir;
  const fs::path locked = dir.path() / "locked";
  fs::create_directory(locked);
  env::ScopedOverride env;
  env.set("BREVANT_ENV_FILE", (locked / "user.env").string());
  // Write and search but no read: the rename works, opening the directory
  // for its sync does not.
  fs::permissions(locked, fs::perms(0300), fs::perm_options::replace);
  const int probe = ::open(locked.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (probe >= 0) {
    ::close(probe);
    fs::permissions(locked, fs::perms(0700), fs::perm_options::replace);
    GTEST_SKIP() << "directory permissions not enforced (running as root)";
  }
  SignatureEntry signature;
  signature.id = "s";
  signature.name = "S";
  TemplateEntry template_entry;
  template_entry.id = "t";
  template_entry.name = "T";
  struct Case {
    const char* name;
    std::function<void()> save;
    std::function<bool()> saved;
  };
  AccountEntry account;
  account.email = "me@example.com";
  account.imap_server = "imap.example.com";
  const Case cases[] = {
      {"accounts", [&] { save_account_set(locked / "accounts.yaml", AccountSet({account})); },
       [&] { return AccountSet::load(locked / "accounts.yaml")->accounts().size() == 1; }},
      {"env file", [] { config::save_env_vars({{"BREVANT_SAVE_PROBE", "v"}}); },
       [&] { return !config::read_env_file(locked / "user.env").empty(); }},
      {"signatures", [&] { save_signature_set(locked / "signatures.yaml", SignatureSet({signature}, "", {})); },
       [&] { return SignatureSet::load(locked / "signatures.yaml")->find("s") != nullptr; }},
      {"templates", [&] { save_template_set(locked / "templates.yaml", TemplateSet({template_entry})); },
       [&] { return TemplateSet::load(locked / "templates.yaml")->templates().size() == 1; }},
  };
  for (const auto& c : cases) {
    EXPECT_NO_THROW(c.save()) << c.name;
    EXPECT_TRUE(c.saved()) << c.name;
  }
  fs::permissions(locked, fs::perms(0700), fs::perm_options::replace);
  std::size_t temporaries = 0;
  for (const auto& e : fs::directory_iterator(locked)) temporaries += e.path().filename().string().front() == '.';
  EXPECT_EQ(temporaries, 0u);
}

}  // namespace
}  // namespace brevant::app
