// A temporary installation for the persona tests: an application data folder and
// Vaults with their identities resolved, plus shortcuts for the files and odd
// entries (links, FIFOs, sockets) that the tests put in place.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "facet_foundation/vault_identity.hpp"
#include "platform/fixture.hpp"
#include "settings_persona_resources/personas.hpp"

namespace sv::settings_persona_resources::testing_support {

using platform::testing_support::contents;
using platform::testing_support::names_in;
using platform::testing_support::put;
using platform::testing_support::TempFolder;
using platform::testing_support::temp_files_in;

inline platform::Env& env() { return platform::default_env(); }

inline void make_dir(const std::string& path) { ASSERT_TRUE(platform::mkdirs(env(), path).ok()) << path; }
inline void make_link(const std::string& target, const std::string& path) {
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}
inline void make_fifo(const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path; }
inline void make_socket(const std::string& path) {
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof(addr.sun_path)) << path;
  path.copy(addr.sun_path, path.size());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << path;
  ::close(s);
}

class Installation {
 public:
  Installation() { make_dir(data()); }
  std::string data() const { return tmp_ / "data"; }
  const TempFolder& tmp() const { return tmp_; }

  // A new Vault folder `name` with its identity resolved.
  PersonaVault vault(const std::string& name) const {
    const std::string root = tmp_ / name;
    make_dir(root);
    auto id = resolve_vault_identity(env(), root, data());
    EXPECT_TRUE(id.ok());
    return {root, id ? id->vault_id : std::string(), data()};
  }

 private:
  TempFolder tmp_;
};

inline std::string prompts(const PersonaVault& v) { return v.vault_root + "/SARVOKETRA/system-prompts"; }

inline PersonaName name(const std::string& text) {
  auto n = validate_persona_name(text);
  EXPECT_TRUE(n.ok()) << text;
  return std::move(n).value();
}

template <class T>
std::string outcome(const CodeResult<T>& r) {
  return r.ok() ? "ok" : r.error();
}

}  // namespace sv::settings_persona_resources::testing_support
